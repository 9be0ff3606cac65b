// Native Linux AIO through syscall(): neither the C library nor bionic wraps it, and the daemon
// needs no library for the few calls it makes.
#pragma once

#include <linux/aio_abi.h>

#include <cstddef>
#include <cstdint>

// io_setup for at most events requests in flight. Returns false with errno set.
bool aio_setup(unsigned events, aio_context_t* context);

// io_destroy: waits for the requests still in flight, then frees the context.
void aio_destroy(aio_context_t context);

// io_submit of one positional write of count bytes from buffer at offset, tagged with tag.
// Returns false with errno set when the request was not queued.
bool aio_submit_write(aio_context_t context, int fd, const void* buffer, size_t count,
                      uint64_t offset, uint64_t tag);

// io_getevents for one completion; EINTR waits again. Returns false with errno set.
bool aio_reap(aio_context_t context, struct io_event* event);
