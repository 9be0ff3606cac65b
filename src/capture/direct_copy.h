// The opt-in direct-I/O path of an uncompressed coredump: past its first stretch, the body is
// gathered into two aligned 1 MiB buffers and written with O_DIRECT through native AIO, at most
// two writes in flight, so a large dump neither fills the page cache nor costs a copy into it.
#pragma once

#include <linux/aio_abi.h>  // aio_context_t

#include <cstddef>
#include <cstdint>
#include <string>

// Each buffer, and so each direct write.
inline constexpr size_t kDirectBufferSize = 1 << 20;
// Direct writes start at a file offset aligned to this; the file system's own alignment must
// not be coarser.
inline constexpr uint64_t kDirectAlign = 4096;

enum class direct_mode {
  off,      // buffered to the end: not asked for, not eligible, or fallen back
  waiting,  // eligible; buffered until the body has passed its first stretch
  on,       // the buffers and AIO carry the body
};

struct direct_state {
  direct_mode mode = direct_mode::off;
  bool sized = false;      // the file's size was set ahead of its data (ftruncate)
  uint64_t size = 0;       // that size
  uint64_t written = 0;    // file bytes known to be on disk, contiguous from offset 0
  aio_context_t aio = 0;   // 0: none set up
  int current = 0;         // the buffer being filled
  uint64_t base = 0;       // file offset of the current buffer's first byte
  size_t filled = 0;       // bytes in the current buffer
  // Per buffer: a write in flight, where it goes, and how much of it a short write has done.
  bool busy[2] = {false, false};
  uint64_t offset[2] = {0, 0};
  size_t length[2] = {0, 0};
  size_t done[2] = {0, 0};
  // A completion that came while another write was awaited: its result, kept for its turn.
  bool reaped[2] = {false, false};
  int64_t result[2] = {0, 0};
};

// At the file's creation: whether it may take the direct path once its first stretch is written.
// Asked only when the setting is on and the file is uncompressed; the file system must report,
// through statx STATX_DIOALIGN, memory and offset alignments of at most kDirectAlign. A file
// system that reports none (tmpfs, ext4 data=journal, encryption without inline crypto, an old
// kernel) stays buffered, without a record.
void direct_prepare(direct_state* state, int fd, bool wanted);

// Turns O_DIRECT on for writes from the aligned offset at, with the process's AIO context (set
// up by the first call that needs it). On failure the file stays buffered with one WARNING.
void direct_begin(direct_state* state, int fd, const std::string& path, uint64_t at);

// Takes count body bytes that follow file offset at. A write that failed, seen now, returns
// false with errno set; a write refused with EINVAL moves the rest of the file to buffered
// writes with one WARNING, and the file descriptor's position is then at the end of the data.
bool direct_append(direct_state* state, int fd, const std::string& path, const char* data,
                   size_t count);

// The end of the body: waits for the writes in flight, then writes the last partial buffer
// through the page cache. Returns false with errno set on a failed write.
bool direct_finish(direct_state* state, int fd, const std::string& path);

// Before the sync, on every path: waits for whatever is still in flight, lets go of the AIO
// context (kept for the next report) and cuts the file back to the bytes written.
void direct_settle(direct_state* state, int fd);

// The bytes taken that are still in the buffers, not yet handed to the file system.
uint64_t direct_in_buffers(const direct_state& state);
