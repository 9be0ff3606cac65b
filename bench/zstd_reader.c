/* Baseline of the compression benchmark: one report read from a node and written as one zstd
 * frame, with nothing of the daemon.
 *
 *   zstd_reader [-l LEVEL] [-f] NODE OUT
 *
 * Opens NODE (O_RDWR | O_NONBLOCK, like the daemon) and waits until it is readable; reads the
 * 288-byte header (in as many pieces as the node gives), then the body in 128 KiB reads until a
 * read returns 0. Every read goes through libzstd's streaming API (ZSTD_compressStream2) at
 * LEVEL (default 1) with the frame checksum on, no content size; the output buffer
 * (ZSTD_CStreamOutSize) is written to OUT whenever the compressor fills it. -f flushes the
 * frame after every read instead (ZSTD_e_flush). At the end: ZSTD_e_end, fdatasync(OUT),
 * fsync of OUT's directory and of its parent. Prints "done IN OUT_BYTES RSS_KIB PEAK_KIB" and
 * exits 0: VmRSS once the header is read (before the compressor allocates its tables) and VmHWM
 * at the end, so their difference is what compression added.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zstd.h>

#define HEADER_SIZE 288
#define BODY_READ 131072

static char body[BODY_READ] __attribute__((aligned(4096)));

static void die(const char *what) {
  fprintf(stderr, "zstd_reader: %s: %s\n", what, strerror(errno));
  exit(1);
}

static ssize_t read_node(int fd, void *buf, size_t count) {
  for (;;) {
    ssize_t n = read(fd, buf, count);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (poll(&p, 1, 5000) <= 0) return -1;
  }
}

static void write_all(int fd, const void *data, size_t count) {
  const char *p = data;
  while (count > 0) {
    ssize_t n = write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    p += n;
    count -= (size_t)n;
  }
}

/* A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB. */
static long status_kib(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  if (f == NULL) return -1;
  while (fgets(line, sizeof(line), f) != NULL) {
    if (strncmp(line, key, strlen(key)) == 0) {
      kib = atol(line + strlen(key));
      break;
    }
  }
  fclose(f);
  return kib;
}

static void sync_dir(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) die("fsync dir");
  close(fd);
}

int main(int argc, char **argv) {
  int level = 1, flush = 0, opt;
  while ((opt = getopt(argc, argv, "l:f")) != -1) {
    if (opt == 'l') level = atoi(optarg);
    else if (opt == 'f') flush = 1;
    else return 2;
  }
  if (argc - optind != 2) {
    fprintf(stderr, "usage: zstd_reader [-l LEVEL] [-f] NODE OUT\n");
    return 2;
  }
  const char *node = argv[optind], *path = argv[optind + 1];
  int in = open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) die("open node");
  int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die("open out");

  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  size_t out_size = ZSTD_CStreamOutSize();
  char *frame = malloc(out_size);
  if (frame == NULL) die("malloc");

  char header[HEADER_SIZE];
  size_t got = 0;
  while (got < HEADER_SIZE) {
    ssize_t n = read_node(in, header + got, HEADER_SIZE - got);
    if (n <= 0) die("header");
    got += (size_t)n;
  }
  long rss_kib = status_kib("VmRSS:");
  long long total = 0, written = 0;
  ZSTD_outBuffer ob = {frame, out_size, 0};
  for (int last = 0; !last;) {
    ssize_t n = read_node(in, body, sizeof(body));
    if (n < 0) die("read");
    last = n == 0;
    total += n;
    ZSTD_inBuffer ib = {body, (size_t)n, 0};
    ZSTD_EndDirective mode = last ? ZSTD_e_end : flush ? ZSTD_e_flush : ZSTD_e_continue;
    for (;;) {
      size_t left = ZSTD_compressStream2(cctx, &ob, &ib, mode);
      if (ZSTD_isError(left)) {
        fprintf(stderr, "zstd_reader: %s\n", ZSTD_getErrorName(left));
        return 1;
      }
      /* Written when full, and whatever a flush or the end produced. */
      if (ob.pos == ob.size || (mode != ZSTD_e_continue && ob.pos > 0)) {
        write_all(out, frame, ob.pos);
        written += (long long)ob.pos;
        ob.pos = 0;
      }
      if (mode == ZSTD_e_continue ? ib.pos == ib.size : left == 0) break;
    }
  }
  if (fdatasync(out) != 0) die("fdatasync");
  close(out);
  char a[4096], b[4096];
  snprintf(a, sizeof(a), "%s", path);
  char *dir = dirname(a);
  sync_dir(dir);
  snprintf(b, sizeof(b), "%s", dir);
  sync_dir(dirname(b));
  ZSTD_freeCCtx(cctx);
  free(frame);
  printf("done %lld %lld %ld %ld\n", total, written, rss_kib, status_kib("VmHWM:"));
  return 0;
}
