/* Two ways of copying a dump body to a file without leaving it in the page cache, for comparing
 * them with each other and with dd on a real file system.
 *
 *   copy_strategy range|direct CHUNK NODE OUT
 *
 * Both read NODE the way dd bs=128k iflag=skip_bytes skip=288 does (the 288-byte header, then
 * 128 KiB reads until a read returns 0) and end with fdatasync of OUT.
 *   range:  buffered writes of each read; every 8 MiB, sync_file_range(WRITE) starts the
 *           stretch just completed, then the stretch before it is waited on
 *           (WAIT_BEFORE | WRITE | WAIT_AFTER) and dropped with POSIX_FADV_DONTNEED; after the
 *           final fdatasync the rest of the file is dropped as well. CHUNK is ignored.
 *   direct: OUT opened with O_DIRECT; reads fill one aligned buffer of CHUNK bytes (a multiple
 *           of 4096), written whole each time it is full. At the end the aligned part of what is
 *           left goes out the same way, O_DIRECT is cleared with fcntl for the unaligned tail,
 *           and the tail's pages are dropped after the fdatasync.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define HEADER_SIZE 288
#define READ_SIZE 131072
#define STRETCH (8 << 20)

static ssize_t read_retry(int fd, char *p, size_t n) {
  ssize_t k;
  do k = read(fd, p, n);
  while (k < 0 && errno == EINTR);
  return k;
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

static int copy_range(int in, int out, char *buf) {
  off_t written = 0, started = 0;  /* bytes handed to sync_file_range(WRITE) so far */
  for (;;) {
    ssize_t k = read_retry(in, buf, READ_SIZE);
    if (k <= 0) break;
    if (write_all(out, buf, (size_t)k) != 0) return -1;
    written += k;
    while (written - started >= STRETCH) {
      (void)sync_file_range(out, started, STRETCH, SYNC_FILE_RANGE_WRITE);
      if (started >= STRETCH) {
        off_t prev = started - STRETCH;
        (void)sync_file_range(out, prev, STRETCH,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        (void)posix_fadvise(out, prev, STRETCH, POSIX_FADV_DONTNEED);
      }
      started += STRETCH;
    }
  }
  if (fdatasync(out) != 0) return -1;
  (void)posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
  return 0;
}

static int copy_direct(int in, int out, char *buf, size_t chunk) {
  size_t fill = 0;
  off_t written = 0;
  for (;;) {
    size_t want = chunk - fill < READ_SIZE ? chunk - fill : READ_SIZE;
    ssize_t k = read_retry(in, buf + fill, want);
    if (k <= 0) break;
    fill += (size_t)k;
    if (fill == chunk) {
      if (write_all(out, buf, chunk) != 0) return -1;
      written += (off_t)chunk;
      fill = 0;
    }
  }
  size_t aligned = fill & ~(size_t)4095;
  if (aligned > 0 && write_all(out, buf, aligned) != 0) return -1;
  if (fill > aligned) {
    int flags = fcntl(out, F_GETFL);
    if (flags < 0 || fcntl(out, F_SETFL, flags & ~O_DIRECT) != 0) return -1;
    if (write_all(out, buf + aligned, fill - aligned) != 0) return -1;
  }
  if (fdatasync(out) != 0) return -1;
  if (fill > aligned) (void)posix_fadvise(out, written + (off_t)aligned, 0, POSIX_FADV_DONTNEED);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 5 || (strcmp(argv[1], "range") != 0 && strcmp(argv[1], "direct") != 0)) {
    fprintf(stderr, "usage: copy_strategy range|direct CHUNK NODE OUT\n");
    return 2;
  }
  int direct = strcmp(argv[1], "direct") == 0;
  size_t chunk = strtoul(argv[2], NULL, 0);
  if (chunk < READ_SIZE || chunk % 4096 != 0) {
    fprintf(stderr, "copy_strategy: CHUNK must be a multiple of 4096, at least %d\n", READ_SIZE);
    return 2;
  }
  char *buf = aligned_alloc(4096, chunk);
  int in = open(argv[3], O_RDONLY | O_CLOEXEC);
  int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (direct ? O_DIRECT : 0), 0644);
  if (buf == NULL || in < 0 || out < 0) {
    perror("copy_strategy: open");
    return 1;
  }
  char header[HEADER_SIZE];
  size_t got = 0;
  while (got < HEADER_SIZE) {
    ssize_t k = read_retry(in, header + got, HEADER_SIZE - got);
    if (k <= 0) return 1;
    got += (size_t)k;
  }
  int rc = direct ? copy_direct(in, out, buf, chunk) : copy_range(in, out, buf);
  if (rc != 0) {
    perror("copy_strategy");
    return 1;
  }
  return close(out) == 0 ? 0 : 1;
}
