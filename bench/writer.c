/* Baseline writer for the crash-to-property benchmark: one report stored durably with nothing of
 * the daemon around it.
 *
 *   writer [-t SECONDS] NODE DUMP_DIR PROPERTY_DIR COUNTER_FILE
 *
 * Waits on NODE (O_RDWR | O_NONBLOCK, level-triggered epoll, like the daemon). For each report:
 * the 288-byte header, then 128 KiB reads into one static buffer written to
 * DUMP_DIR/coredump/coredump_base_STAMP.bin until a read returns 0 or fails; fdatasync of that
 * file and fsync of DUMP_DIR/coredump; COUNTER_FILE read; DUMP_DIR/crashinfo_base_STAMP.txt
 * written with two lines, fsync of it and of DUMP_DIR; then the property the way the host
 * property layer sets it: PROPERTY_DIR/KEY.tmp.PID written and renamed over PROPERTY_DIR/KEY.
 * Prints "stored NAME BYTES" after the rename. Stops by itself like bench/reader.c.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#define HEADER_SIZE 288
#define BODY_READ 131072
#define KEY "vendor.debug.trvxdump.timestamp"

static char body[BODY_READ] __attribute__((aligned(4096)));

static int open_retry(const char *path, int flags, mode_t mode) {
  int fd;
  do fd = open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

static void sync_dir(const char *path) {
  int fd = open_retry(path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0 || fsync(fd) != 0) perror(path);
  if (fd >= 0) close(fd);
}

static void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    p += k;
    n -= (size_t)k;
  }
}

static void store(int node, const char *name, const char *dir, const char *props, const char *counter) {
  char header[HEADER_SIZE], path[4096], tmp[4200], stamp[64], line[512];
  size_t got = 0;
  long long total = 0;
  while (got < HEADER_SIZE) {
    ssize_t k = read(node, header + got, HEADER_SIZE - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += (size_t)k;
  }
  if (got < HEADER_SIZE) return;
  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof(stamp), "_%Y-%m-%d_%H-%M-%S", &tm);

  snprintf(path, sizeof(path), "%s/coredump/coredump_base%s.bin", dir, stamp);
  int out = open_retry(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return;
  for (;;) {
    ssize_t k = read(node, body, sizeof(body));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    total += k;
    write_all(out, body, (size_t)k);
  }
  if (fdatasync(out) != 0) perror("fdatasync");
  close(out);
  snprintf(path, sizeof(path), "%s/coredump", dir);
  sync_dir(path);

  char count[64] = "";
  int c = open_retry(counter, O_RDONLY, 0);
  if (c >= 0) {
    ssize_t k = read(c, count, sizeof(count) - 1);
    count[k > 0 ? k : 0] = '\0';
    close(c);
  }
  snprintf(path, sizeof(path), "%s/crashinfo_base%s.txt", dir, stamp);
  int info = open_retry(path, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (info >= 0) {
    int n = snprintf(line, sizeof(line), "crash_reason: %.*s\n", 64, header + 32);
    write_all(info, line, (size_t)n);
    n = snprintf(line, sizeof(line), "crash_count: %s\n", count);
    write_all(info, line, (size_t)n);
    if (fsync(info) != 0) perror("fsync");
    close(info);
  }
  sync_dir(dir);

  snprintf(path, sizeof(path), "%s/%s", props, KEY);
  snprintf(tmp, sizeof(tmp), "%s.tmp.%d", path, (int)getpid());
  int p = open_retry(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (p >= 0) {
    write_all(p, stamp, strlen(stamp));
    close(p);
    if (rename(tmp, path) != 0) perror("rename");
  }
  int n = snprintf(line, sizeof(line), "stored %s %lld\n", name, total + HEADER_SIZE);
  if (write(1, line, (size_t)n) < 0) exit(3);
}

int main(int argc, char **argv) {
  unsigned lifetime = 600;
  int i = 1;
  if (argc > 2 && strcmp(argv[1], "-t") == 0) {
    lifetime = (unsigned)atoi(argv[2]);
    i = 3;
  }
  if (argc - i != 4) {
    fprintf(stderr, "usage: writer [-t SECONDS] NODE DUMP_DIR PROPERTY_DIR COUNTER_FILE\n");
    return 2;
  }
  const char *node_path = argv[i], *dir = argv[i + 1], *props = argv[i + 2], *counter = argv[i + 3];
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() == 1) return 1;
  alarm(lifetime);

  const char *slash = strrchr(node_path, '/');
  const char *name = slash ? slash + 1 : node_path;
  int node = open_retry(node_path, O_RDWR | O_NONBLOCK, 0);
  if (node < 0) {
    perror(node_path);
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = node};
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, node, &ev) != 0) return 1;
  char line[256];
  int n = snprintf(line, sizeof(line), "ready %s\n", name);
  if (write(1, line, (size_t)n) < 0) return 3;
  for (;;) {
    int k = epoll_wait(ep, &ev, 1, -1);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return 1;
    if (k == 1) store(node, name, dir, props, counter);
  }
}
