/*
 * Issues the kernel's AIO calls directly, one write and one completion at a time. A context goes
 * through aio_setup, then submits and reaps, then aio_destroy; the tag given at submission comes
 * back in the event's data field.
 */
#include "platform/native_aio.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel refuses a context that is not zero on entry.
bool aio_setup(unsigned events, aio_context_t* context) {
  return syscall(__NR_io_setup, events, context) == 0;
}

void aio_destroy(aio_context_t context) {
  (void)syscall(__NR_io_destroy, context);
}

bool aio_submit_write(aio_context_t context, int fd, const void* buffer, size_t count,
                      uint64_t offset, uint64_t tag) {
  // May live on the stack because io_submit copies it; the data buffer must stay valid until the
  // write completes.
  struct iocb request = {};
  request.aio_data = tag;
  request.aio_lio_opcode = IOCB_CMD_PWRITE;
  request.aio_fildes = static_cast<uint32_t>(fd);
  request.aio_buf = reinterpret_cast<uintptr_t>(buffer);
  request.aio_nbytes = count;
  request.aio_offset = static_cast<int64_t>(offset);
  struct iocb* requests[1] = {&request};
  const long queued = syscall(__NR_io_submit, context, 1L, requests);
  if (queued == 1) return true;
  if (queued == 0) errno = EAGAIN;
  return false;
}

bool aio_reap(aio_context_t context, struct io_event* event) {
  for (;;) {
    const long n = syscall(__NR_io_getevents, context, 1L, 1L, event, nullptr);
    // True means only that a request completed: event->res holds its byte count or negative error.
    if (n == 1) return true;
    if (n == 0) {
      errno = EIO;  // no time-out was given: nothing to wait for
      return false;
    }
    if (errno != EINTR) return false;
  }
}
