/* LD_PRELOAD shim: native AIO that fails as some kernels and file systems do. It wraps the C
 * library's syscall(), through which the daemon makes its AIO calls. TRVX_AIOFAULT says how:
 *   setup     io_setup fails with ENOSYS (a kernel without AIO);
 *   einval:N  the Nth completed write (from 1) reports EINVAL, as a direct write the file
 *             system refuses. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/aio_abi.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static long completions;

long syscall(long number, ...) {
  static long (*real)(long, ...);
  if (real == NULL) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  const char* mode = getenv("TRVX_AIOFAULT");
  if (mode == NULL) mode = "";
  if (number == __NR_io_setup && strcmp(mode, "setup") == 0) {
    errno = ENOSYS;
    return -1;
  }
  long n = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == __NR_io_getevents && n > 0 && strncmp(mode, "einval:", 7) == 0) {
    struct io_event* events = (struct io_event*)a[3];
    const long which = atol(mode + 7);
    for (long i = 0; i < n; ++i) {
      if (++completions == which) events[i].res = -EINVAL;
    }
  }
  return n;
}
