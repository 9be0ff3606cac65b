/* LD_PRELOAD shim: every call that would push data to stable storage returns success at
 * once and does nothing. A process run with it believes its files are durable when they
 * are only in the page cache; the power-cut test uses it to show that it notices. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  return 0;
}

void sync(void) {}

int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  (void)fd;
  (void)offset;
  (void)nbytes;
  (void)flags;
  return 0;
}
