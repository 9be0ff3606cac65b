#include "capture/crashinfo_report.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android-base/logging.h>
#include <android-base/unique_fd.h>

#include "capture/fresh_file.h"
#include "platform/settings.h"
#include "platform/driver.h"
#include "platform/io.h"
#include "platform/properties.h"
#include "platform/text_escape.h"
#include "retention/artifact_dirs.h"
#include "retention/artifact_index.h"
#include "retention/artifact_names.h"

namespace {

constexpr mode_t kCrashinfoFileMode = 0740;  // 0640 under the daemon's creation mask

// The coredump holds less of the body than the header announced, and no line before says why:
// a failed read, a failed write or an early end of the data.
bool coredump_short(const capture_state& capture) {
  return !capture.cut && !capture.stopped && !capture.dropped &&
         capture.held < capture.header.coredump_size;
}

}  // namespace

void write_token(int fd, const std::string& token, const std::string& value) {
  if (value.empty()) {
    LOG(WARNING) << "empty token: " << token;
    return;
  }
  const std::string line = token + ": " + value + "\n";
  if (!write_fully(fd, line.data(), line.size())) {
    // Every value is escaped: the reason is firmware text and the counter the driver's, with
    // its own line feed, so neither can split the record or forge another.
    PLOG(ERROR) << "error on write. token: " << token << ", value:" << escape_text(value);
  }
}

std::string read_sysfs_node(const std::string& subsystem, const std::string& attribute) {
  const std::string path =
      std::string(kSysfsClassDir) + "/" + kDeviceNamePrefix + subsystem + "/" + attribute;
  constexpr size_t kSysfsReadLimit = 4096;  // a page: what a sysfs attribute holds at most
  std::string content;
  // Never through a link, never waiting on a FIFO or a device: anything but a regular file is
  // an attribute that cannot be opened, and a real attribute is far below the bound.
  android::base::unique_fd fd(
      open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st;
  if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[kSysfsReadLimit];
    size_t got = 0;
    while (got < sizeof(buffer)) {
      const ssize_t n = read_retrying(fd.get(), buffer + got, sizeof(buffer) - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    content.assign(buffer, got);
  }
  // The path holds the node's name, escaped; the value is the counter as the driver gives it.
  LOG(VERBOSE) << "sysfs_node: " << escape_name(path) << ", value: " << content;
  return content;
}

bool generate_crashinfo(const capture_state& capture) {
  const std::string reason = crashinfo_reason(capture.header);
  if (reason.empty()) {
    LOG(ERROR) << "invalid crashinfo data";
    return false;
  }
  LOG(VERBOSE) << "generate crashinfo, dev: " << escape_name(capture.node_name)
               << " time: " << capture.time_stamp;

  const std::string& stem = capture.stem;
  const std::string file_name = crashinfo_file_name(stem);
  const std::string path = crashinfo_path(stem);
  {
    // Created afresh relative to the dump directory, opened for this report alone.
    const android::base::unique_fd dir_fd = open_dump_dir();
    android::base::unique_fd fd(
        dir_fd.get() < 0 ? -1
                         : create_fresh_file(dir_fd.get(), file_name, kCrashinfoFileMode, path));
    if (fd.get() < 0) {
      // No file stands at its name: the property is left alone, so it never names a report
      // that a reader woken by it cannot find.
      PLOG(ERROR) << "unable to create crashinfo file:" << escape_name(path);
      return false;
    }
    write_token(fd.get(), kCrashReasonToken, reason);
    write_token(fd.get(), kCrashCountToken,
                read_sysfs_node(capture.subsystem, kReportCountAttribute));
    if (capture.cut) {
      write_token(fd.get(), kCoredumpKeptToken,
                  std::to_string(capture.kept) + " of " + std::to_string(capture.read));
    }
    if (capture.stopped) {
      write_token(fd.get(), kCaptureStoppedToken,
                  std::to_string(capture.read) + " of " +
                      std::to_string(capture.header.coredump_size));
    }
    if (capture.dropped) write_token(fd.get(), kCoredumpDroppedToken, kRateLimitDropReason);
    if (coredump_short(capture)) {
      write_token(fd.get(), kCoredumpShortToken,
                  std::to_string(capture.held) + " of " +
                      std::to_string(capture.header.coredump_size));
    }
    // A full fsync: the start-up scan orders reports by their modification time.
    if (fsync(fd.get()) != 0) PLOG(ERROR) << "could not sync file: " << escape_name(path);
  }  // closed here; the result is not examined
  if (!sync_directory(settings().dump_dir)) {
    PLOG(ERROR) << "could not sync dir: " << settings().dump_dir;
  }
  if (!register_capture(file_name, capture.capture_time, capture.dropped)) {
    // The clock stood behind every stored report of the subsystem: the property would name
    // files that are already gone.
    LOG(WARNING) << "report pruned at once, the clock is behind: " << escape_name(stem);
    return true;
  }
  (void)property_set(kTimestampProperty, capture.time_stamp.c_str());
  return true;
}
