/* LD_PRELOAD shim: shifts the process's wall clock and its boot-time clock by offsets that a
 * test changes while the process runs.
 *
 * CLOCKSHIFT_FILE names a file holding two numbers of seconds, "REALTIME BOOTTIME" (either may
 * be negative; a missing or unreadable file is "0 0"). It is read at every call, so a test sets
 * the clock back or lets an hour pass by rewriting it (atomically: write and rename).
 * time(), gettimeofday() and clock_gettime(CLOCK_REALTIME[_COARSE]) move by the first;
 * clock_gettime(CLOCK_BOOTTIME) by the second. CLOCK_MONOTONIC, timers and the modification
 * times that the kernel sets stay real. The program itself is not changed.
 *
 *   CLOCKSHIFT_FILE=/tmp/shift LD_PRELOAD=libclockshift.so PROGRAM...
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

static clock_gettime_fn real_clock_gettime;

__attribute__((constructor)) static void clockshift_init(void) {
  real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
}

static void offsets(long long *realtime, long long *boottime) {
  *realtime = 0;
  *boottime = 0;
  const char *path = getenv("CLOCKSHIFT_FILE");
  if (path == NULL) return;
  int saved = errno;
  FILE *f = fopen(path, "re");
  if (f != NULL) {
    if (fscanf(f, "%lld %lld", realtime, boottime) != 2) *realtime = *boottime = 0;
    fclose(f);
  }
  errno = saved;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
  if (real_clock_gettime == NULL) clockshift_init();
  int rc = real_clock_gettime(id, ts);
  if (rc != 0) return rc;
  long long realtime, boottime;
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
    offsets(&realtime, &boottime);
    ts->tv_sec += (time_t)realtime;
  } else if (id == CLOCK_BOOTTIME) {
    offsets(&realtime, &boottime);
    ts->tv_sec += (time_t)boottime;
  }
  return 0;
}

time_t time(time_t *out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}

int gettimeofday(struct timeval *tv, void *tz) {
  (void)tz;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
  return 0;
}
