#include "platform/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <android-base/logging.h>
#include <android-base/unique_fd.h>

#include "platform/io.h"

namespace {

// The stop signals, and what the hold of one report knows of them.
struct stop_state {
  sigset_t signals;
  sigset_t mask_before_hold;
  android::base::unique_fd watch_fd;
  int64_t seen_at_ms = -1;  // while held: when a pending stop was first seen
  int64_t checked_at_ms = -1;  // while held: when stop_due() last asked sigpending
};

stop_state stop;

}  // namespace

void setup_stop_signals() {
  sigset_t inherited;
  sigemptyset(&stop.signals);
  if (sigprocmask(SIG_BLOCK, nullptr, &inherited) != 0) {
    PLOG(ERROR) << "could not read the signal mask; a stop is not held back during a capture";
    return;
  }
  for (int sig : {SIGTERM, SIGINT}) {
    // A signal the process inherited blocked never stops it: it is no stop signal here.
    if (!sigismember(&inherited, sig)) sigaddset(&stop.signals, sig);
  }
  stop.watch_fd.reset(signalfd(-1, &stop.signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (stop.watch_fd.get() < 0) {
    PLOG(ERROR) << "could not create the stop signalfd; waits see a stop only when they end";
  }
}

void hold_stop_signals() {
  stop.seen_at_ms = -1;
  stop.checked_at_ms = -1;
  (void)sigprocmask(SIG_BLOCK, &stop.signals, &stop.mask_before_hold);
}

void release_stop_signals() {
  (void)sigprocmask(SIG_SETMASK, &stop.mask_before_hold, nullptr);
}

int stop_watch_fd() {
  return stop.seen_at_ms < 0 ? stop.watch_fd.get() : -1;
}

int64_t stop_grace_left_ms() {
  if (stop.seen_at_ms < 0) {
    sigset_t pending;
    if (sigpending(&pending) != 0) return INT64_MAX;
    bool stopping = false;
    for (int sig : {SIGTERM, SIGINT}) {
      if (sigismember(&stop.signals, sig) && sigismember(&pending, sig)) stopping = true;
    }
    if (!stopping) return INT64_MAX;
    stop.seen_at_ms = monotonic_ms();
  }
  const int64_t left = stop.seen_at_ms + kStopGraceMs - monotonic_ms();
  return left > 0 ? left : 0;
}

bool stop_due() {
  const int64_t now = monotonic_ms();
  if (stop.seen_at_ms < 0 && stop.checked_at_ms >= 0 && now - stop.checked_at_ms < kStopCheckMs) {
    return false;
  }
  stop.checked_at_ms = now;
  return stop_grace_left_ms() == 0;
}
