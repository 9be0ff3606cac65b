#include "daemon/event_loop.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <android-base/logging.h>
#include <android-base/unique_fd.h>
#include <log/log.h>

#include "capture/crash_capture.h"
#include "daemon/device_table.h"
#include "daemon/inotify_events.h"
#include "daemon/node_backoff.h"
#include "platform/driver.h"
#include "platform/io.h"
#include "platform/stop_signals.h"
#include "platform/text_escape.h"
#include "retention/artifact_names.h"

std::unordered_map<int, device_entry> device_paths;
int trvx_epoll_fd = -1;
int trvx_inotify_fd = -1;

namespace {

constexpr int kMaxEvents = 64;

bool has_device_prefix(std::string_view name) {
  return name.substr(0, kDeviceNamePrefixLength) == kDeviceNamePrefix;
}

// Calls on_name for every entry of /dev under the prefix, in directory order.
void for_each_device_name(const std::function<void(const std::string&)>& on_name) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir_retrying(kDeviceDir), closedir);
  if (!dir) {
    int error = errno;
    LOG(ERROR) << "could not open device path: " << kDeviceDir
               << " to scan for devices. errno:" << error;
    return;
  }
  while (struct dirent* entry = readdir(dir.get())) {
    if (has_device_prefix(entry->d_name)) on_name(entry->d_name);
  }
}

void scan_devices() {
  for_each_device_name(register_device);
}

// Takes a device out of the epoll set (unless the back-off holds it out already), logs its
// deletion and erases its entry, which closes the descriptor.
void remove_entry(std::unordered_map<int, device_entry>::iterator it) {
  const int fd = it->first;
  const bool suspended = it->second.backoff.suspended;
  if (!suspended && epoll_ctl(trvx_epoll_fd, EPOLL_CTL_DEL, fd, nullptr) < 0) {
    int error = errno;
    LOG(WARNING) << "could not delete device fd:" << fd << " from epoll instance. errno:" << error;
  }
  LOG(INFO) << "del dev: " << escape_name(it->second.name) << ", fd:" << fd;
  device_paths.erase(it);
  if (suspended) rearm_backoff_timer();
}

void remove_device(const std::string& name) {
  for (auto it = device_paths.begin(); it != device_paths.end(); ++it) {
    LOG(VERBOSE) << "map entry path: " << escape_name(it->second.name) << ", fd:" << it->first;
    if (it->second.name != name) continue;
    remove_entry(it);
    return;
  }
}

// Whether the descriptor still serves the node at /dev/<name>: false when the node is gone,
// or was deleted and created again (another device number or another inode).
bool node_still_there(int fd, const std::string& name) {
  struct stat held;
  if (fstat(fd, &held) != 0) return true;  // nothing to compare: keep it
  struct stat now;
  const std::string path = std::string(kDeviceDir) + "/" + name;
  if (stat(path.c_str(), &now) != 0) return errno != ENOENT && errno != ENOTDIR;
  return held.st_rdev == now.st_rdev && held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// After a queue overflow the events that told of nodes coming and going are lost: the Device
// table is brought in line with /dev.
void rescan_devices() {
  // Log text read by operators: the events of a burst were lost and /dev is read again.
  LOG(WARNING) << "inotify queue overflow, rescanning " << kDeviceDir;
  std::vector<int> stale;
  for (const auto& [fd, entry] : device_paths) {
    if (fd != trvx_inotify_fd && !node_still_there(fd, entry.name)) stale.push_back(fd);
  }
  for (int fd : stale) remove_entry(device_paths.find(fd));
  std::unordered_set<std::string> watched;
  for (const auto& [fd, entry] : device_paths) watched.insert(entry.name);
  for_each_device_name([&watched](const std::string& name) {
    if (watched.insert(name).second) register_device(name);
  });
}

void handle_inotify() {
  alignas(struct inotify_event) char buffer[kInotifyBufferSize] = {};
  ssize_t n = read_retrying(trvx_inotify_fd, buffer, sizeof(buffer));
  // Compared as signed: a failed read (-1) must not pass as a length.
  if (n < static_cast<ssize_t>(kInotifyRecordHeaderSize)) {
    int error = errno;
    LOG(WARNING) << "could not get inotify event, " << strerror(error);
    return;
  }
  walk_inotify_records(buffer, static_cast<size_t>(n), handle_device_event);
}

}  // namespace

void register_device(const std::string& name) {
  // A node tried again had its failure logged when the retries began.
  const bool retrying = registration_retry_pending(name);
  std::string path = std::string(kDeviceDir) + "/" + name;
  android::base::unique_fd fd(open_retrying(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    int error = errno;
    if (!retrying) LOG(ERROR) << "could not open dev: " << escape_name(name) << ", errno:" << error;
    // A node that is gone is not waited for: a creation event names it if it comes back.
    if (error == ENOENT) {
      forget_registration_retry(name);
    } else {
      retry_registration_later(name);
    }
    return;
  }
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = fd.get();
  if (epoll_ctl(trvx_epoll_fd, EPOLL_CTL_ADD, fd.get(), &event) < 0) {
    int error = errno;
    if (!retrying) {
      LOG(ERROR) << "could not add device fd:" << fd.get() << " to epoll instance. errno:" << error;
    }
    fd.reset();
    retry_registration_later(name);
    return;
  }
  forget_registration_retry(name);
  const int number = fd.get();
  // The table owns every descriptor it holds, so no entry has this number yet; a new
  // descriptor starts with a clean back-off. An entry left behind would have its unique_fd
  // replaced, closing the descriptor just opened.
  DCHECK(device_paths.find(number) == device_paths.end()) << "fd " << number << " already held";
  device_entry& entry = device_paths[number];
  entry.fd = std::move(fd);
  entry.name = name;
  LOG(INFO) << "add dev: " << escape_name(name) << ", fd:" << number;
}

void handle_device_event(uint32_t mask, const std::string& name) {
  if (mask & IN_Q_OVERFLOW) {
    rescan_devices();
    return;
  }
  if (!has_device_prefix(name)) return;
  LOG(INFO) << "inotify event:" << mask << " for device:" << escape_name(name);
  if (mask & IN_CREATE) {
    register_device(name);
  } else {
    forget_registration_retry(name);
    remove_device(name);
  }
}

void setup_event_loop() {
  trvx_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  LOG_ALWAYS_FATAL_IF(trvx_epoll_fd < 0, "Could not create epoll instance. errno:%d", errno);

  trvx_inotify_fd = inotify_init1(IN_CLOEXEC);
  LOG_ALWAYS_FATAL_IF(trvx_inotify_fd < 0, "Could not create inotify instance. errno:%d", errno);

  int rc = inotify_add_watch(trvx_inotify_fd, kDeviceDir, IN_CREATE | IN_DELETE);
  LOG_ALWAYS_FATAL_IF(rc < 0, "Could not add inotify watch to %s. errno:%d", kDeviceDir, errno);

  device_paths[trvx_inotify_fd].name = kDeviceDir;
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = trvx_inotify_fd;
  rc = epoll_ctl(trvx_epoll_fd, EPOLL_CTL_ADD, trvx_inotify_fd, &event);
  LOG_ALWAYS_FATAL_IF(rc < 0, "Could not add epoll to %s. errno:%d", kDeviceDir, errno);

  setup_backoff();
  setup_stop_signals();
  // The watch is in place first, so a node created during the scan is not missed.
  scan_devices();
}

void run_event_loop() {
  for (;;) {
    struct epoll_event events[kMaxEvents];
    memset(events, 0, sizeof(events));
    int n;
    do {
      n = epoll_wait(trvx_epoll_fd, events, kMaxEvents, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int error = errno;
      LOG(ERROR) << "epoll_wait returned with errno:" << error;
      return;
    }
    if (n == 0) {
      LOG(WARNING) << "epoll_wait should not return 0 with no timeout";
      return;
    }

    // One clock reading and one stamp serve every capture of this wake-up.
    int64_t capture_time = time(nullptr);
    std::string time_stamp = format_time_stamp(capture_time);

    bool inotify_pending = false;
    bool resume_pending = false;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == trvx_inotify_fd) {
        inotify_pending = true;
        continue;
      }
      if (fd == backoff_timer_fd()) {
        resume_pending = true;
        continue;
      }
      auto it = device_paths.find(fd);
      if (it == device_paths.end()) {
        LOG(ERROR) << "unmapped entry: fd:" << fd;
        return;
      }
      capture_stats stats;
      // A stop that comes meanwhile waits for the report to be done, then ends the process.
      hold_stop_signals();
      const capture_outcome outcome =
          capture_crash_report(fd, it->second.name, capture_time, time_stamp, &stats);
      release_stop_signals();
      if (outcome == capture_outcome::stop_loop) return;
      backoff_after_capture(fd, &it->second, stats);
    }
    if (resume_pending) resume_due_devices(register_device);
    // After the captures, so a deletion never closes a descriptor still in this wake-up's events.
    if (inotify_pending) handle_inotify();
  }
}
