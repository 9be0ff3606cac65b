#include "daemon/node_backoff.h"

#include <errno.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <android-base/logging.h>

#include "daemon/device_table.h"
#include "platform/io.h"
#include "platform/text_escape.h"

namespace {

// While this is -1 backoff_after_capture returns at once, so no descriptor is suspended without a
// timer to resume it.
int timer_fd = -1;

// A node whose open or epoll registration failed, waiting to be tried again.
struct registration_retry {
  std::string name;
  int64_t due_ms;     // CLOCK_MONOTONIC
  int next_delay_ms;  // the wait after the next try, should it fail again
};

// Few entries at a time (nodes that failed to open): searched one by one.
std::vector<registration_retry> retries;

std::vector<registration_retry>::iterator find_retry(const std::string& name) {
  return std::find_if(retries.begin(), retries.end(),
                      [&name](const registration_retry& r) { return r.name == name; });
}

// Arms the timer for the earliest resume or retry, or disarms it when nothing waits.
void arm_timer() {
  int64_t earliest = INT64_MAX;
  for (const auto& [fd, entry] : device_paths) {
    if (entry.backoff.suspended) earliest = std::min(earliest, entry.backoff.resume_at_ms);
  }
  for (const registration_retry& r : retries) earliest = std::min(earliest, r.due_ms);
  struct itimerspec when = {};
  if (earliest != INT64_MAX) {
    // An absolute time of 0 would disarm the timer: the earliest resume is at least 1 ns.
    when.it_value.tv_sec = earliest / 1000;
    when.it_value.tv_nsec = (earliest % 1000) * 1000000 + 1;
  }
  if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
    PLOG(ERROR) << "could not arm the resume timer";
  }
}

void suspend(int fd, const std::string& node_name, node_backoff* h) {
  if (epoll_ctl(trvx_epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0) {
    PLOG(ERROR) << "could not suspend dev: " << escape_name(node_name) << ", fd:" << fd;
    h->failures = 0;
    return;
  }
  h->suspended = true;
  h->resume_at_ms = monotonic_ms() + h->next_delay_ms;
  // Log text read by operators: a node that keeps failing is set aside for a while.
  LOG(WARNING) << "suspend dev: " << escape_name(node_name) << ", fd:" << fd << " for "
               << h->next_delay_ms << " ms after " << h->failures << " failed reads";
  h->next_delay_ms = std::min(h->next_delay_ms * 2, kLongestSuspensionMs);
  arm_timer();
}

}  // namespace

void setup_backoff() {
  // The same clock as monotonic_ms, so resume_at_ms can serve as an absolute expiry time.
  timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd < 0) {
    PLOG(ERROR) << "could not create the resume timer; failing nodes are not suspended";
    return;
  }
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = timer_fd;
  if (epoll_ctl(trvx_epoll_fd, EPOLL_CTL_ADD, timer_fd, &event) != 0) {
    PLOG(ERROR) << "could not watch the resume timer; failing nodes are not suspended";
    close(timer_fd);
    timer_fd = -1;
  }
}

int backoff_timer_fd() {
  return timer_fd;
}

void backoff_after_capture(int fd, device_entry* entry, const capture_stats& stats) {
  if (timer_fd < 0) return;
  node_backoff& h = entry->backoff;
  // A whole header, accepted or rejected, took the driver's data: the node works.
  if (stats.header_whole) h = node_backoff();
  if (stats.failures == 0) return;
  h.failures += stats.failures;
  if (h.failures >= kFailuresBeforeSuspension) suspend(fd, entry->name, &h);
}

void resume_due_devices(const std::function<void(const std::string&)>& reopen) {
  uint64_t expirations;
  (void)read_retrying(timer_fd, &expirations, sizeof(expirations));
  const int64_t now = monotonic_ms();
  for (auto& [fd, entry] : device_paths) {
    node_backoff& h = entry.backoff;
    if (!h.suspended || h.resume_at_ms > now) continue;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(trvx_epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
      // Still set aside, and tried again on the retry steps; logged once per run of failures.
      if (h.resume_retry_ms == 0) {
        PLOG(ERROR) << "could not resume dev: " << escape_name(entry.name) << ", fd:" << fd;
      }
      const int wait = h.resume_retry_ms == 0 ? kFirstSuspensionMs : h.resume_retry_ms;
      h.resume_at_ms = now + wait;
      h.resume_retry_ms = std::min(wait * 2, kLongestSuspensionMs);
      continue;
    }
    h.suspended = false;
    h.failures = 0;
    h.resume_retry_ms = 0;
    LOG(INFO) << "resume dev: " << escape_name(entry.name) << ", fd:" << fd;
  }
  std::vector<std::string> due;
  for (registration_retry& r : retries) {
    if (r.due_ms > now) continue;
    due.push_back(r.name);
    r.due_ms = now + r.next_delay_ms;
    r.next_delay_ms = std::min(r.next_delay_ms * 2, kLongestSuspensionMs);
  }
  // A try that works, or finds the node gone, takes the name out of the retries.
  for (const std::string& name : due) reopen(name);
  arm_timer();
}

void retry_registration_later(const std::string& name) {
  if (timer_fd < 0 || find_retry(name) != retries.end()) return;
  for (const auto& [fd, entry] : device_paths) {
    if (entry.name == name) return;
  }
  retries.push_back({name, monotonic_ms() + kFirstSuspensionMs, 2 * kFirstSuspensionMs});
  arm_timer();
}

bool registration_retry_pending(const std::string& name) {
  return find_retry(name) != retries.end();
}

void forget_registration_retry(const std::string& name) {
  auto it = find_retry(name);
  if (it == retries.end()) return;
  retries.erase(it);
  arm_timer();
}

void rearm_backoff_timer() {
  if (timer_fd >= 0) arm_timer();
}
