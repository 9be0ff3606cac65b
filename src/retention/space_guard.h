// The space guard: keeps the dump directory within max_use_bytes and its file system at
// least keep_free_bytes free, by removing whole reports, oldest first.
#pragma once

#include <cstdint>
#include <string>

// Nothing to keep: no limit is set.
inline constexpr uint64_t kUnlimited = UINT64_MAX;

// Room kept for the crashinfo file that follows a coredump.
inline constexpr uint64_t kCrashinfoReserve = 64 << 10;

// True when either limit is set.
bool space_guard_on();

// Start-up: brings use and free space within the limits.
void guard_at_startup();

// What the coredump being written holds beyond what its file shows on disk: bytes still in the
// copy's own buffers (use, and not yet taken from the free space), and the hole its size runs
// ahead of its data (in its size, but not use).
struct unwritten_bytes {
  uint64_t held = 0;
  uint64_t ahead = 0;
};

// Before (or during) the capture of the report with this stem: makes room for `announced`
// more bytes and returns how many more bytes its coredump may take (kUnlimited when no limit
// is set). What the report's own coredump file already holds counts as use; that file is
// never removed; pending corrects what its file shows.
uint64_t make_room(const std::string& stem, uint64_t announced, unwritten_bytes pending = {});
