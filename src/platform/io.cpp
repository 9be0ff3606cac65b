/*
 * Wraps POSIX file and clock calls so that callers see a result or a final failure with errno set,
 * not an EINTR. Both write functions share one loop, write_all, and differ only in the system call
 * they hand it. Nothing is kept between calls.
 */
#include "platform/io.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include <android-base/unique_fd.h>

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

DIR* opendir_retrying(const char* path) {
  DIR* dir;
  do {
    dir = opendir(path);
  } while (dir == nullptr && errno == EINTR);
  return dir;
}

ssize_t read_retrying(int fd, void* buffer, size_t count) {
  ssize_t n;
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

namespace {

// Writes all count bytes through write_some(data, size, done), which writes at most size bytes
// of data, done bytes into the whole: again after EINTR and after a short write. A write of
// nothing is EIO.
template <typename WriteSome>
bool write_all(const void* buffer, size_t count, WriteSome write_some) {
  const char* next = static_cast<const char*>(buffer);
  uint64_t done = 0;
  // A count of 0 succeeds without a system call. If 4 of 10 bytes go out, the next round has 6
  // left and done is 4, so pwrite_fully continues at offset + 4.
  while (count > 0) {
    const ssize_t n = write_some(next, count, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A return of 0 leaves errno unset, so it is given a value here for callers that log it.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    next += n;
    count -= static_cast<size_t>(n);
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

bool write_fully(int fd, const void* buffer, size_t count) {
  return write_all(buffer, count,
                   [fd](const char* data, size_t size, uint64_t) { return write(fd, data, size); });
}

bool pwrite_fully(int fd, const void* buffer, size_t count, uint64_t offset) {
  return write_all(buffer, count, [fd, offset](const char* data, size_t size, uint64_t done) {
    return pwrite(fd, data, size, static_cast<off_t>(offset + done));
  });
}

bool sync_directory(const std::string& path) {
  // The mode of 0 is ignored, as O_CREAT is not among the flags.
  android::base::unique_fd dir(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0) return false;
  return fsync(dir.get()) == 0;
}

namespace {

int64_t clock_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  // Widened before multiplying, so a 32-bit tv_sec cannot overflow. 12 s and 345678901 ns give
  // 12345.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

int64_t monotonic_ms() {
  return clock_ms(CLOCK_MONOTONIC);
}

int64_t boottime_ms() {
  return clock_ms(CLOCK_BOOTTIME);
}
