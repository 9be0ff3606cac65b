#include "capture/crash_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <android-base/logging.h>
#include <android-base/unique_fd.h>

#include "capture/crashinfo_hdr.h"
#include "capture/crashinfo_report.h"
#include "platform/driver.h"
#include "platform/io.h"
#include "retention/artifact_names.h"
#include "retention/artifact_removal.h"

namespace {

constexpr size_t kDumpBufferSize = 131072;
constexpr mode_t kCoredumpFileMode = 0644;

// Every dump body passes through this one buffer; captures never overlap.
alignas(4096) char dump_buffer[kDumpBufferSize];

// Results of the inner steps. A bad report is kept apart from every negated errno, so a
// coredump open failing with EBADMSG is not taken for a bad report.
constexpr int kReportHandled = 0;
constexpr int kBadReport = 1;

int read_header(int fd, const std::string& node_name, crashinfo_img_hdr* header) {
  char* bytes = reinterpret_cast<char*>(header);
  size_t received = 0;
  while (received < sizeof(*header)) {
    ssize_t n = read_retrying(fd, bytes + received, sizeof(*header) - received);
    if (n <= 0) {
      LOG(ERROR) << "can't read crashinfo hdr: dev:" << node_name << ", fd:" << fd << "read " << n;
      return kBadReport;
    }
    received += static_cast<size_t>(n);
  }
  return kReportHandled;
}

// Copies the body until the device reports the end of the data or an error; returns the
// number of bytes read.
uint64_t copy_body(int fd, int out, const std::string& path) {
  uint64_t read_count = 0;
  for (;;) {
    ssize_t n = read_retrying(fd, dump_buffer, sizeof(dump_buffer));
    if (n <= 0) break;
    read_count += static_cast<uint64_t>(n);
    if (!write_fully(out, dump_buffer, static_cast<size_t>(n))) {
      PLOG(ERROR) << "writing file: " << path << " failed";
      break;
    }
  }
  return read_count;
}

int write_coredump(int fd, const std::string& node_name, const std::string& stem,
                   const std::string& time_stamp, const crashinfo_img_hdr& header) {
  LOG(VERBOSE) << "generate coredump, dev: " << node_name << " time: " << time_stamp;
  const std::string path = coredump_path(stem);
  android::base::unique_fd out(
      open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kCoredumpFileMode));
  if (out.get() < 0) {
    int error = errno;
    PLOG(ERROR) << "unable to create coredump file:" << path;
    return -error;
  }
  const uint64_t read_count = copy_body(fd, out.get(), path);
  out.reset();  // errno survives the close, for the record below
  if (read_count != header.coredump_size) {
    PLOG(ERROR) << "Mismatch in coredump data size:" << " reported " << header.coredump_size
                << " read " << read_count;
  }
  return kReportHandled;
}

int capture_steps(int fd, const std::string& node_name, const std::string& subsystem,
                  int64_t capture_time, const std::string& time_stamp, crashinfo_img_hdr* header) {
  int result = read_header(fd, node_name, header);
  if (result != kReportHandled) return result;
  if (!validate_crashinfo_hdr(*header)) return kBadReport;
  if (header->coredump_size != 0) {
    result = write_coredump(fd, node_name, artifact_stem(subsystem, time_stamp), time_stamp, *header);
    if (result != kReportHandled) return result;
  }
  generate_crashinfo(node_name, subsystem, time_stamp, capture_time, *header);
  return kReportHandled;
}

}  // namespace

CaptureOutcome capture_crash_report(int fd, const std::string& node_name, int64_t capture_time,
                                    const std::string& time_stamp) {
  const std::string subsystem = subsystem_name(node_name);
  auto header = std::make_unique<crashinfo_img_hdr>();  // value-initialised: all zero bytes
  const int result = capture_steps(fd, node_name, subsystem, capture_time, time_stamp, header.get());
  header.reset();

  if (result == kReportHandled) return CaptureOutcome::kGoOn;
  if (result == kBadReport) {
    invalidate_crash_report(fd, node_name);
    return CaptureOutcome::kGoOn;
  }
  // The coredump file could not be created: clear whatever of this stem exists and stop.
  remove_artifacts(artifact_stem(subsystem, time_stamp));
  return CaptureOutcome::kStopLoop;
}

void invalidate_crash_report(int fd, const std::string& node_name) {
  // Made once: an interrupted invalidation is not repeated.
  if (write(fd, &kInvalidateReportByte, 1) < 0) {
    int error = errno;
    LOG(WARNING) << "could not invalidate crash report dev:" << node_name << ", fd:" << fd
                 << ", errno:" << error;
  }
}
