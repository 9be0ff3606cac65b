#include "capture/direct_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <android-base/logging.h>

#include "capture/coredump_file.h"
#include "platform/io.h"
#include "platform/native_aio.h"
#include "platform/text_escape.h"

#ifndef STATX_DIOALIGN
#define STATX_DIOALIGN 0x00002000U
#endif

namespace {

// The two buffers of the direct path, beside dump_buffer; captures never overlap.
alignas(kDirectAlign) char direct_buffers[2][kDirectBufferSize];

bool set_direct(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// Submits what is left of buffer slot's write. The file's size is kept one stretch ahead, so
// a direct write never extends it: an extending write would be made synchronously.
int submit(direct_state* state, int fd, int slot) {
  const uint64_t start = state->offset[slot] + state->done[slot];
  const size_t left = state->length[slot] - state->done[slot];
  if (!state->sized || start + left > state->size) {
    const uint64_t size = start + kWritebackStretch;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return -errno;
    state->sized = true;
    state->size = size;
  }
  if (!aio_submit_write(state->aio, fd, direct_buffers[slot] + state->done[slot], left, start,
                        static_cast<uint64_t>(slot))) {
    return errno == 0 ? -EIO : -errno;
  }
  state->busy[slot] = true;
  state->reaped[slot] = false;
  return 0;
}

// The result of slot's write in flight: bytes written, or a negated errno.
int64_t await(direct_state* state, int slot) {
  while (!state->reaped[slot]) {
    struct io_event event = {};
    if (!aio_reap(state->aio, &event)) return -(errno == 0 ? EIO : errno);
    const int done = static_cast<int>(event.data);
    state->reaped[done] = true;
    state->result[done] = event.res;
  }
  state->busy[slot] = false;
  state->reaped[slot] = false;
  return state->result[slot];
}

// Waits for slot's write until it is complete: a short write is submitted again from where it
// stopped. Returns 0 or a negated errno.
int complete(direct_state* state, int fd, int slot) {
  for (;;) {
    const int64_t result = await(state, slot);
    if (result < 0) return static_cast<int>(result);
    if (result == 0) return -EIO;  // no progress: as a buffered write of 0 bytes
    state->done[slot] += static_cast<size_t>(result);
    if (state->done[slot] >= state->length[slot]) {
      state->written = state->offset[slot] + state->length[slot];
      return 0;
    }
    const int error = submit(state, fd, slot);
    if (error != 0) return error;
  }
}

// Waits for every write in flight, oldest first. The first error is returned and the bytes
// known written stop at it; a write after it is only waited for.
int drain(direct_state* state, int fd) {
  int first_error = 0;
  for (int turn = 0; turn < 2; ++turn) {
    const int slot = state->current ^ 1 ^ turn;  // the other buffer was submitted first
    if (!state->busy[slot]) continue;
    if (first_error != 0) {
      (void)await(state, slot);
      continue;
    }
    first_error = complete(state, fd, slot);
    if (first_error != 0) state->written = state->offset[slot] + state->done[slot];
  }
  return first_error;
}

// The AIO context outlives the captures: io_destroy waits for an RCU grace period, tens of
// milliseconds, which would be paid by every report. It is made again only after a wait for a
// completion failed, when a write may still be in flight in it.
aio_context_t process_aio = 0;

void end_aio(direct_state* state) {
  if (state->aio != 0 && (state->busy[0] || state->busy[1])) {
    aio_destroy(state->aio);  // waits for what is still in flight
    process_aio = 0;
  }
  state->aio = 0;
  state->busy[0] = state->busy[1] = false;
}

// Log text read by operators: the capture itself goes on, buffered. The path holds the node's
// name, which is outside text.
void log_fall_back(const std::string& path, int error) {
  LOG(WARNING) << "direct I/O: buffered writes for the rest of " << escape_name(path) << ": "
               << strerror(error);
}

// The rest of the file goes through the page cache: every buffer whose write did not complete
// and the current one are written buffered, in file order, and the position is left at the end.
bool fall_back(direct_state* state, int fd, const std::string& path, int error) {
  log_fall_back(path, error);
  const int saved = errno;
  for (int slot = 0; slot < 2; ++slot) {
    if (state->busy[slot]) (void)await(state, slot);
  }
  end_aio(state);
  state->mode = direct_mode::off;
  (void)set_direct(fd, false);
  // The buffers hold [written, base) in at most two pieces; they go out in file order, and a
  // piece already on disk is skipped.
  const int first = state->offset[0] <= state->offset[1] ? 0 : 1;
  for (const int slot : {first, first ^ 1}) {
    const uint64_t end = state->offset[slot] + state->length[slot];
    if (state->length[slot] == 0 || end <= state->written) continue;
    const uint64_t from = std::max(state->written, state->offset[slot]);
    const size_t skip = static_cast<size_t>(from - state->offset[slot]);
    if (!pwrite_fully(fd, direct_buffers[slot] + skip, state->length[slot] - skip, from)) {
      return false;
    }
    state->written = end;
  }
  if (state->filled > 0 &&
      !pwrite_fully(fd, direct_buffers[state->current], state->filled, state->base)) {
    return false;
  }
  state->written = state->base + state->filled;
  state->filled = 0;
  errno = saved;
  return lseek(fd, static_cast<off_t>(state->written), SEEK_SET) >= 0;
}

// Hands the full current buffer to the disk and makes the other one current, once its own
// write is complete.
int flush_current(direct_state* state, int fd) {
  const int slot = state->current;
  state->offset[slot] = state->base;
  state->length[slot] = state->filled;
  state->done[slot] = 0;
  int error = submit(state, fd, slot);
  if (error != 0) return error;
  state->base += state->filled;
  state->filled = 0;
  state->current = slot ^ 1;
  if (state->busy[state->current]) error = complete(state, fd, state->current);
  if (error != 0) {
    const int other = state->current;
    state->written = state->offset[other] + state->done[other];
  }
  return error;
}

}  // namespace

void direct_prepare(direct_state* state, int fd, bool wanted) {
  *state = direct_state();
  if (!wanted) return;
  struct statx info = {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &info) != 0) return;
  if ((info.stx_mask & STATX_DIOALIGN) == 0) return;
  const uint32_t memory = info.stx_dio_mem_align;
  const uint32_t offset = info.stx_dio_offset_align;
  if (memory == 0 || offset == 0 || memory > kDirectAlign || offset > kDirectAlign) return;
  state->mode = direct_mode::waiting;
}

void direct_begin(direct_state* state, int fd, const std::string& path, uint64_t at) {
  state->base = at;
  state->written = at;
  if (process_aio == 0 && !aio_setup(2, &process_aio)) {
    process_aio = 0;
    state->mode = direct_mode::off;
    log_fall_back(path, errno);
    return;
  }
  state->aio = process_aio;
  if (!set_direct(fd, true)) {
    const int error = errno;
    end_aio(state);
    state->mode = direct_mode::off;
    log_fall_back(path, error);
    return;
  }
  state->mode = direct_mode::on;
}

bool direct_append(direct_state* state, int fd, const std::string& path, const char* data,
                   size_t count) {
  while (count > 0) {
    if (state->mode != direct_mode::on) {
      // Fallen back in this call: the rest goes where the buffered copy puts it.
      if (!pwrite_fully(fd, data, count, state->written)) return false;
      state->written += count;
      return lseek(fd, static_cast<off_t>(state->written), SEEK_SET) >= 0;
    }
    const size_t take = std::min(count, kDirectBufferSize - state->filled);
    memcpy(direct_buffers[state->current] + state->filled, data, take);
    state->filled += take;
    data += take;
    count -= take;
    if (state->filled < kDirectBufferSize) continue;
    const int error = flush_current(state, fd);
    if (error == -EINVAL) {
      if (!fall_back(state, fd, path, -error)) return false;
      continue;
    }
    if (error != 0) {
      errno = -error;
      return false;
    }
  }
  return true;
}

bool direct_finish(direct_state* state, int fd, const std::string& path) {
  if (state->mode != direct_mode::on) return true;
  const int error = drain(state, fd);
  if (error == -EINVAL) return fall_back(state, fd, path, EINVAL);
  if (error != 0) {
    errno = -error;
    return false;
  }
  end_aio(state);
  state->mode = direct_mode::off;
  // The last partial buffer is not aligned in length: it goes through the page cache.
  (void)set_direct(fd, false);
  if (state->filled > 0 &&
      !pwrite_fully(fd, direct_buffers[state->current], state->filled, state->base)) {
    return false;
  }
  state->written = state->base + state->filled;
  state->filled = 0;
  return lseek(fd, static_cast<off_t>(state->written), SEEK_SET) >= 0;
}

void direct_settle(direct_state* state, int fd) {
  const int saved = errno;
  if (state->mode == direct_mode::on) {
    // Only a failed write leaves the path on: the bytes written stop where it failed, whatever
    // the writes after it do.
    for (int slot = 0; slot < 2; ++slot) {
      if (state->busy[slot]) (void)await(state, slot);
    }
    end_aio(state);
    state->mode = direct_mode::off;
    (void)set_direct(fd, false);
  } else if (state->sized) {
    // Fallen back or finished: the buffered writes left the position at the end of the data.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= 0) state->written = std::max(state->written, static_cast<uint64_t>(end));
  }
  if (state->sized && state->size > state->written) {
    (void)ftruncate(fd, static_cast<off_t>(state->written));
  }
  state->sized = false;
  errno = saved;
}

uint64_t direct_in_buffers(const direct_state& state) {
  return state.mode == direct_mode::on ? state.filled : 0;
}
