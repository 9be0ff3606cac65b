/* LD_PRELOAD shim: one call of the event loop's or the back-off timer's misbehaves, once, as
 * the kernel never would on a healthy system, so that a test sees what the daemon does then.
 *
 *   TRVX_LOOPFAULT="CALL RESULT"   which call, and what it returns instead
 *   TRVX_LOOPFAULT_AFTER=PATH      optional: only once PATH exists (checked as the call begins)
 *
 * CALL: epoll_wait, timerfd_create, timerfd_settime, or epoll_ctl_timer (the EPOLL_CTL_ADD of a
 * descriptor timerfd_create returned). RESULT: a decimal errno (-1 with errno set), "zero"
 * (epoll_wait returns 0), or "stranger" (epoll_wait returns one readable event of descriptor
 * 1000, which the daemon never opened). Every other call goes to libc unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

enum { kStrangerFd = 1000 };

static int fired;
static int timer_fd = -1;

/* Whether this call of `call` is the one to misbehave; its result in *result. */
static int misbehaves(const char *call, char *result, size_t size) {
  if (fired) return 0;
  const char *fault = getenv("TRVX_LOOPFAULT");
  if (fault == NULL) return 0;
  const char *space = strchr(fault, ' ');
  if (space == NULL || (size_t)(space - fault) != strlen(call) || strncmp(fault, call, strlen(call)) != 0) {
    return 0;
  }
  const char *after = getenv("TRVX_LOOPFAULT_AFTER");
  if (after != NULL && access(after, F_OK) != 0) return 0;
  fired = 1;
  snprintf(result, size, "%s", space + 1);
  return 1;
}

static int fail_with(const char *result) {
  errno = atoi(result);
  return -1;
}

int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
  static int (*real)(int, struct epoll_event *, int, int);
  if (real == NULL) real = (int (*)(int, struct epoll_event *, int, int))dlsym(RTLD_NEXT, "epoll_wait");
  char result[32];
  if (misbehaves("epoll_wait", result, sizeof(result))) {
    if (strcmp(result, "zero") == 0) return 0;
    if (strcmp(result, "stranger") == 0 && maxevents > 0) {
      memset(&events[0], 0, sizeof(events[0]));
      events[0].events = EPOLLIN;
      events[0].data.fd = kStrangerFd;
      return 1;
    }
    return fail_with(result);
  }
  return real(epfd, events, maxevents, timeout);
}

int timerfd_create(int clockid, int flags) {
  static int (*real)(int, int);
  if (real == NULL) real = (int (*)(int, int))dlsym(RTLD_NEXT, "timerfd_create");
  char result[32];
  if (misbehaves("timerfd_create", result, sizeof(result))) return fail_with(result);
  timer_fd = real(clockid, flags);
  return timer_fd;
}

int timerfd_settime(int fd, int flags, const struct itimerspec *new_value, struct itimerspec *old_value) {
  static int (*real)(int, int, const struct itimerspec *, struct itimerspec *);
  if (real == NULL) {
    real = (int (*)(int, int, const struct itimerspec *, struct itimerspec *))dlsym(RTLD_NEXT, "timerfd_settime");
  }
  char result[32];
  if (misbehaves("timerfd_settime", result, sizeof(result))) return fail_with(result);
  return real(fd, flags, new_value, old_value);
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
  static int (*real)(int, int, int, struct epoll_event *);
  if (real == NULL) real = (int (*)(int, int, int, struct epoll_event *))dlsym(RTLD_NEXT, "epoll_ctl");
  char result[32];
  if (op == EPOLL_CTL_ADD && fd == timer_fd && fd >= 0 &&
      misbehaves("epoll_ctl_timer", result, sizeof(result))) {
    return fail_with(result);
  }
  return real(epfd, op, fd, event);
}
