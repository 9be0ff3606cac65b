#include "capture/report_stream.h"

#include <errno.h>
#include <time.h>

#include <cstdint>

#include "platform/io.h"

namespace {

int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A driver that reports itself readable but answers EAGAIN is given a short pause rather
// than a busy loop.
constexpr long kSpuriousWakeupPauseNs = 10 * 1000 * 1000;

}  // namespace

ssize_t read_report(int fd, void* buffer, size_t count, bool begun, bool* stalled) {
  *stalled = false;
  ssize_t n = read_retrying(fd, buffer, count);
  if (n >= 0 || errno != EAGAIN || !begun) return n;

  const int64_t deadline = now_ms() + kStretchWaitMs;
  bool woken = false;
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    if (woken) {
      // Readable, yet nothing came: pause before asking again.
      struct timespec pause = {0, kSpuriousWakeupPauseNs};
      if (left * 1000000 < pause.tv_nsec) pause.tv_nsec = static_cast<long>(left * 1000000);
      (void)nanosleep(&pause, nullptr);
    }
    woken = wait_readable(fd, static_cast<int>(deadline - now_ms() > 0 ? deadline - now_ms() : 0));
    if (!woken) break;
    n = read_retrying(fd, buffer, count);
    if (n >= 0 || errno != EAGAIN) return n;
  }
  *stalled = true;
  errno = EAGAIN;
  return -1;
}
