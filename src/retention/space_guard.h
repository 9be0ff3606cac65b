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

// At the start of the capture of the report with this stem, before its coredump file exists:
// makes room for `announced` more bytes and returns how many more bytes its coredump may take
// (kUnlimited when no limit is set). The dump directory and coredump/ are listed at most once
// per capture, here or at the first make_more_room that needs the figure. Once a stop is due,
// nothing more is removed; a listing the stop cut short removes nothing and gives kUnlimited.
uint64_t make_room(const std::string& stem, uint64_t announced);

// During the same capture, whose coredump has taken `written` bytes: the same for `announced`
// more. The use is the listing's total, with the file as written (not its size, which a direct
// copy keeps ahead of its data) and less what the guard removed since; the report's own coredump
// file is never removed. Of the written bytes, `in_buffers` are still in the copy's own buffers,
// not yet on the file system: they are taken from the free space it reports.
uint64_t make_more_room(const std::string& stem, uint64_t announced, uint64_t written,
                        uint64_t in_buffers);
