#include "capture/report_stream.h"

#include <errno.h>
#include <time.h>

#include <cstdint>

#include "platform/io.h"

namespace {

// A driver that reports itself readable but answers EAGAIN is given a short pause rather
// than a busy loop.
constexpr long kSpuriousWakeupPauseNs = 10 * 1000 * 1000;

}  // namespace

ssize_t read_report(int fd, void* buffer, size_t count, bool begun, bool* stalled) {
  *stalled = false;
  ssize_t n = read_retrying(fd, buffer, count);
  if (n >= 0 || errno != EAGAIN || !begun) return n;

  const int64_t deadline = monotonic_ms() + kStretchWaitMs;
  for (bool woken = false;; woken = true) {
    if (woken) {
      // Readable, yet nothing came: pause before asking again.
      struct timespec pause = {0, kSpuriousWakeupPauseNs};
      (void)nanosleep(&pause, nullptr);
    }
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0 || !wait_readable(fd, static_cast<int>(left))) break;
    n = read_retrying(fd, buffer, count);
    if (n >= 0 || errno != EAGAIN) return n;
  }
  *stalled = true;
  errno = EAGAIN;
  return -1;
}
