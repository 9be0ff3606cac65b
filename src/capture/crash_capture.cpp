#include "capture/crash_capture.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <android-base/logging.h>

#include "capture/coredump_file.h"
#include "capture/crashinfo_hdr.h"
#include "capture/crashinfo_report.h"
#include "capture/dump_rate.h"
#include "capture/report_stream.h"
#include "platform/driver.h"
#include "platform/io.h"
#include "platform/settings.h"
#include "retention/artifact_dirs.h"
#include "retention/artifact_names.h"
#include "retention/artifact_removal.h"
#include "retention/space_guard.h"

namespace {

constexpr size_t kDumpBufferSize = 131072;
constexpr uint64_t kMiB = 1 << 20;

// Every dump body passes through this one buffer; captures never overlap.
alignas(4096) char dump_buffer[kDumpBufferSize];

// Results of the inner steps. A bad report is kept apart from every negated errno, so a
// coredump open failing with EBADMSG is not taken for a bad report.
constexpr int kReportHandled = 0;
constexpr int kBadReport = 1;

// What a capture produced, for its closing record.
struct capture_summary {
  bool files = false;  // a coredump or a crashinfo file was created
  uint64_t kept = 0;   // body bytes stored
  uint64_t read = 0;   // body bytes read from the device
  bool cut = false;    // the space guard cut the coredump short
  bool stopped = false;  // a stop ended the copy before the data did
};

// The body's waits may take kStretchWaitMs in all, and a second more for every MiB read.
int64_t body_wait_allowance_ms(uint64_t read) {
  return kStretchWaitMs + static_cast<int64_t>(read * 1000 / kMiB);
}

int read_header(int fd, const std::string& node_name, crashinfo_img_hdr* header,
                capture_stats* stats) {
  char* bytes = reinterpret_cast<char*>(header);
  size_t received = 0;
  report_waits waits;  // the header's waits: kStretchWaitMs in all, from its first byte
  while (received < sizeof(*header)) {
    ssize_t n = read_report(fd, bytes + received, sizeof(*header) - received, received > 0, &waits);
    if (n <= 0) {
      LOG(ERROR) << "can't read crashinfo hdr: dev:" << node_name << ", fd:" << fd << "read " << n;
      stats->failures += waits.stalled ? kStallFailures : 1;
      return kBadReport;
    }
    received += static_cast<size_t>(n);
  }
  stats->header_whole = true;
  return kReportHandled;
}

// The body copy's state.
struct body_copy {
  uint64_t limit;  // file bytes the coredump may reach; the rest is read and discarded
  uint64_t next_room_check;
  uint64_t announced;  // the header's size, trusted one stretch at a time
  bool cut = false;
};

// Makes room as the file grows, a stretch at a time: a compressed file's final size is not
// known in advance, and a corrupt header must not have every stored report removed for bytes
// that never come. Asked again before a chunk that would go past the room made so far.
void grow_room(const coredump_file& file, const std::string& stem, uint64_t growth,
               body_copy* copy) {
  if (!space_guard_on()) return;
  const bool fits = copy->limit == kUnlimited || file.file_bytes + growth <= copy->limit;
  if (fits && file.file_bytes < copy->next_room_check) return;
  uint64_t wanted = kWritebackStretch;
  if (!file.compressed && copy->announced > file.file_bytes) {
    wanted = std::min(wanted, copy->announced - file.file_bytes);
  }
  const uint64_t room = make_room(stem, std::max(wanted, growth), coredump_unwritten(file));
  copy->limit = room == kUnlimited ? kUnlimited : file.file_bytes + room;
  copy->next_room_check = file.file_bytes + kWritebackStretch;
}

// Reads the next chunk of a body into dump_buffer: its length, or 0 once the body has ended
// (the end of the data, an error, a wait that ran out, or a stop), with the end noted.
size_t read_body_chunk(int fd, report_waits* waits, capture_summary* summary,
                       capture_stats* stats) {
  waits->allowance_ms = body_wait_allowance_ms(summary->read);
  const ssize_t n = read_report(fd, dump_buffer, sizeof(dump_buffer), /*begun=*/true, waits);
  if (n <= 0) {
    if (waits->stalled) stats->failures += kStallFailures;
    summary->stopped = waits->stopped;
    return 0;
  }
  summary->read += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

// Copies the body until the device reports the end of the data or an error.
void copy_body(int fd, coredump_file* file, const std::string& stem, uint64_t room,
               uint64_t announced, capture_summary* summary, capture_stats* stats) {
  body_copy copy = {room, kWritebackStretch, announced};
  report_waits waits;
  for (;;) {
    const size_t n = read_body_chunk(fd, &waits, summary, stats);
    if (n == 0) break;
    if (copy.cut) continue;  // read on, so the next report starts where it should

    size_t keep = n;
    const uint64_t growth = coredump_growth_bound(*file, keep);
    grow_room(*file, stem, growth, &copy);
    if (copy.limit != kUnlimited && file->file_bytes + growth > copy.limit) {
      // An uncompressed file keeps what still fits of this chunk.
      keep = file->compressed || copy.limit <= file->file_bytes
                 ? 0
                 : static_cast<size_t>(copy.limit - file->file_bytes);
      copy.cut = true;
    }
    if (keep > 0 && !coredump_append(file, dump_buffer, keep)) {
      PLOG(ERROR) << "writing file: " << file->path << " failed";
      return;
    }
    summary->kept += keep;
    // The coredump_kept line and the space guard's record say "KEPT of READ".
    DCHECK_LE(summary->kept, summary->read);
  }
  if (!coredump_finish(file)) {
    PLOG(ERROR) << "writing file: " << file->path << " failed";
    return;
  }
  summary->cut = copy.cut;
  if (copy.cut) {
    LOG(WARNING) << "space guard: coredump cut to " << summary->kept << " of " << summary->read
                 << " bytes read: " << file->path;
  }
}

int write_coredump(int fd, const std::string& node_name, const std::string& stem,
                   const std::string& time_stamp, const crashinfo_img_hdr& header, uint64_t room,
                   capture_summary* summary, capture_stats* stats) {
  LOG(VERBOSE) << "generate coredump, dev: " << node_name << " time: " << time_stamp;
  const bool compressed = settings().compress_level != 0;
  coredump_file file;
  if (!coredump_open(&file, compressed ? compressed_coredump_path(stem) : coredump_path(stem),
                     compressed, settings().compress_level)) {
    int error = errno;
    PLOG(ERROR) << "unable to create coredump file:" << file.path;
    return -error;
  }
  summary->files = true;
  copy_body(fd, &file, stem, room, header.coredump_size, summary, stats);
  // Logged before the syncs, so the record carries what the copy left in errno.
  if (summary->read != header.coredump_size) {
    PLOG(ERROR) << "Mismatch in coredump data size:" << " reported " << header.coredump_size
                << " read " << summary->read;
  }
  // The dump reaches stable storage, and so does its name, before a crashinfo file claims it.
  if (!coredump_sync(&file)) PLOG(ERROR) << "could not sync file: " << file.path;
  file.fd.reset();
  // The directory the file was created in, again never through a symlink.
  const android::base::unique_fd coredumps = open_coredump_dir();
  if (coredumps.get() < 0 || fsync(coredumps.get()) != 0) {
    PLOG(ERROR) << "could not sync dir: " << coredump_dir();
  }
  return kReportHandled;
}

// True when the rate cap has this report's body discarded: the subsystem already stored its
// max_dumps_per_hour coredumps in the last hour.
bool rate_cap_reached(const std::string& subsystem, int64_t now_ms) {
  const uint32_t cap = settings().max_dumps_per_hour;
  if (cap == 0) return false;
  const size_t stored = dumps_in_window(subsystem, now_ms);
  if (stored < cap) return false;
  // Log text read by operators and tools.
  LOG(WARNING) << "rate limit: coredump of " << subsystem << " dropped, " << stored
               << " in the last hour";
  return true;
}

// Reads the body to the end of the data and keeps none of it, so the next report starts
// where it should.
void discard_body(int fd, const crashinfo_img_hdr& header, capture_summary* summary,
                  capture_stats* stats) {
  report_waits waits;
  while (read_body_chunk(fd, &waits, summary, stats) > 0) {
    // nothing of it is kept
  }
  if (summary->read != header.coredump_size) {
    PLOG(ERROR) << "Mismatch in coredump data size:" << " reported " << header.coredump_size
                << " read " << summary->read;
  }
}

int capture_steps(int fd, const std::string& node_name, const std::string& subsystem,
                  int64_t capture_time, const std::string& time_stamp, crashinfo_img_hdr* header,
                  capture_summary* summary, capture_stats* stats) {
  int result = read_header(fd, node_name, header, stats);
  if (result != kReportHandled) return result;
  if (!validate_crashinfo_hdr(*header)) return kBadReport;

  const std::string stem = artifact_stem(subsystem, time_stamp);
  const int64_t now_ms = boottime_ms();
  const bool dropped = header->coredump_size != 0 && rate_cap_reached(subsystem, now_ms);
  // Room is made for the first stretch here and for the others as the file grows.
  const uint64_t room = make_room(
      stem, dropped ? 0 : std::min<uint64_t>(header->coredump_size, kWritebackStretch));
  if (dropped) {
    discard_body(fd, *header, summary, stats);
  } else if (header->coredump_size != 0) {
    result = write_coredump(fd, node_name, stem, time_stamp, *header, room, summary, stats);
    if (result != kReportHandled) return result;
    if (settings().max_dumps_per_hour != 0) note_dump_stored(subsystem, now_ms);
  }
  const coredump_cut kept = {summary->kept, summary->read};
  const capture_stop stop = {summary->read, header->coredump_size};
  if (generate_crashinfo(node_name, subsystem, time_stamp, capture_time, *header,
                         summary->cut ? &kept : nullptr, summary->stopped ? &stop : nullptr,
                         dropped)) {
    summary->files = true;
  }
  return kReportHandled;
}

}  // namespace

capture_outcome capture_crash_report(int fd, const std::string& node_name, int64_t capture_time,
                                    const std::string& time_stamp, capture_stats* stats) {
  const int64_t start_ms = monotonic_ms();
  capture_stats local_stats;
  if (stats == nullptr) stats = &local_stats;
  *stats = capture_stats();
  const std::string subsystem = subsystem_name(node_name);
  auto header = std::make_unique<crashinfo_img_hdr>();  // value-initialised: all zero bytes
  capture_summary summary;
  const int result = capture_steps(fd, node_name, subsystem, capture_time, time_stamp,
                                   header.get(), &summary, stats);
  header.reset();

  if (result == kReportHandled) {
    // Log text read by operators and tools: one record for every report that left files.
    if (summary.files) {
      LOG(INFO) << "captured dev: " << node_name << " time: " << time_stamp
                << " kept: " << summary.kept << " read: " << summary.read
                << " ms: " << monotonic_ms() - start_ms;
    }
    return capture_outcome::kGoOn;
  }
  if (result == kBadReport) {
    invalidate_crash_report(fd, node_name);
    return capture_outcome::kGoOn;
  }
  // The coredump file could not be created: clear whatever of this stem exists and stop.
  remove_artifacts(artifact_stem(subsystem, time_stamp));
  return capture_outcome::kStopLoop;
}

void invalidate_crash_report(int fd, const std::string& node_name) {
  // Made once: an interrupted invalidation is not repeated.
  if (write(fd, &kInvalidateReportByte, 1) < 0) {
    int error = errno;
    LOG(WARNING) << "could not invalidate crash report dev:" << node_name << ", fd:" << fd
                 << ", errno:" << error;
  }
}
