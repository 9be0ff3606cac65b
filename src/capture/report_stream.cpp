#include "capture/report_stream.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

#include "platform/io.h"
#include "platform/stop_signals.h"

namespace {

// A driver that reports itself readable but answers EAGAIN is given a short pause rather
// than a busy loop.
constexpr long kSpuriousWakeupPauseNs = 10 * 1000 * 1000;

enum class woken_by { data, timeout, stop };

// Waits up to timeout_ms for fd, and for a stop to arrive while none has been seen.
woken_by wait_for_data(int fd, int64_t timeout_ms) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_watch_fd(), POLLIN, 0}};
  const nfds_t count = p[1].fd >= 0 ? 2 : 1;
  const int n = poll(p, count, static_cast<int>(std::min<int64_t>(timeout_ms, INT32_MAX)));
  if (n <= 0) return woken_by::timeout;  // EINTR included: the caller's clock decides
  if (p[0].revents != 0) return woken_by::data;
  return woken_by::stop;
}

}  // namespace

ssize_t read_report(int fd, void* buffer, size_t count, bool begun, report_waits* waits) {
  waits->stalled = false;
  waits->stopped = false;
  if (stop_grace_left_ms() == 0) {
    waits->stopped = true;
    errno = EINTR;
    return 0;
  }
  ssize_t n = read_retrying(fd, buffer, count);
  if (n >= 0 || errno != EAGAIN || !begun) return n;

  const int64_t start = monotonic_ms();
  // This wait ends after kStretchWaitMs without a byte, or when the part's allowance is spent.
  const int64_t deadline =
      start + std::clamp<int64_t>(waits->allowance_ms - waits->waited_ms, 0, kStretchWaitMs);
  bool data = false;
  bool pause = false;
  for (;;) {
    if (pause) {
      // Readable, yet nothing came: pause before asking again.
      struct timespec t = {0, kSpuriousWakeupPauseNs};
      (void)nanosleep(&t, nullptr);
      pause = false;
    }
    const int64_t grace = stop_grace_left_ms();
    if (grace == 0) {
      waits->stopped = true;
      break;
    }
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) {
      waits->stalled = true;
      break;
    }
    const woken_by why = wait_for_data(fd, std::min(left, grace));
    if (why != woken_by::data) continue;
    n = read_retrying(fd, buffer, count);
    if (n >= 0 || errno != EAGAIN) {
      data = true;
      break;
    }
    pause = true;
  }
  waits->waited_ms += monotonic_ms() - start;
  if (data) return n;
  if (waits->stopped) {
    errno = EINTR;
    return 0;
  }
  errno = EAGAIN;
  return -1;
}
