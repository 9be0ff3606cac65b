/* LD_PRELOAD shim for the benchmarks: the process's wall clock runs FASTCLOCK_RATE times as fast
 * as the real one, starting from the real time at load. Only time(), gettimeofday() and
 * clock_gettime(CLOCK_REALTIME[_COARSE]) change; the monotonic clocks, timers and the files'
 * modification times (set by the kernel) stay real.
 *
 * Lets a benchmark give many reports of one subsystem distinct one-second stamps without
 * waiting a real second between them. The program itself is not changed.
 *
 *   cc -O2 -shared -fPIC -o fastclock.so fastclock.c -ldl
 *   FASTCLOCK_RATE=50 LD_PRELOAD=./fastclock.so PROGRAM...
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

static clock_gettime_fn real_clock_gettime;
static long double rate = 1.0L;
static long double base_ns;  /* real CLOCK_REALTIME at load */

static long double ns_of(const struct timespec *t) {
  return (long double)t->tv_sec * 1e9L + (long double)t->tv_nsec;
}

__attribute__((constructor)) static void fastclock_init(void) {
  real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  const char *r = getenv("FASTCLOCK_RATE");
  if (r != NULL && atof(r) > 0) rate = (long double)atof(r);
  struct timespec now;
  real_clock_gettime(CLOCK_REALTIME, &now);
  base_ns = ns_of(&now);
}

static void fast_now(struct timespec *out) {
  struct timespec now;
  real_clock_gettime(CLOCK_REALTIME, &now);
  long double fast = base_ns + (ns_of(&now) - base_ns) * rate;
  out->tv_sec = (time_t)(fast / 1e9L);
  out->tv_nsec = (long)(fast - (long double)out->tv_sec * 1e9L);
}

int clock_gettime(clockid_t id, struct timespec *ts) {
  if (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) return real_clock_gettime(id, ts);
  fast_now(ts);
  return 0;
}

time_t time(time_t *out) {
  struct timespec now;
  fast_now(&now);
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}

int gettimeofday(struct timeval *tv, void *tz) {
  (void)tz;
  struct timespec now;
  fast_now(&now);
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
  return 0;
}
