#include "capture/crash_capture.h"

#include <errno.h>
#include <sys/stat.h>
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
#include "platform/text_escape.h"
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

// The body's waits may take kStretchWaitMs in all, and a second more for every MiB read.
int64_t body_wait_allowance_ms(uint64_t read) {
  return kStretchWaitMs + static_cast<int64_t>(read * 1000 / kMiB);
}

int read_header(capture_state& capture) {
  char* bytes = reinterpret_cast<char*>(&capture.header);
  const size_t size = sizeof(capture.header);
  size_t received = 0;
  report_waits waits;  // the header's waits: kStretchWaitMs in all, from its first byte
  while (received < size) {
    ssize_t n = read_report(capture.fd, bytes + received, size - received, received > 0, &waits);
    if (n <= 0) {
      LOG(ERROR) << "can't read crashinfo hdr: dev:" << escape_name(capture.node_name)
                 << ", fd:" << capture.fd << "read " << n;
      capture.stats.failures += waits.stalled ? kStallFailures : 1;
      return kBadReport;
    }
    received += static_cast<size_t>(n);
  }
  capture.stats.header_whole = true;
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
  const uint64_t room = make_more_room(stem, std::max(wanted, growth), file.file_bytes,
                                       coredump_in_buffers(file));
  copy->limit = room == kUnlimited ? kUnlimited : file.file_bytes + room;
  copy->next_room_check = file.file_bytes + kWritebackStretch;
}

// Reads the next chunk of a body into dump_buffer: its length, or 0 once the body has ended
// (the end of the data, an error, a wait that ran out, or a stop), with the end noted.
size_t read_body_chunk(capture_state& capture, report_waits* waits) {
  waits->allowance_ms = body_wait_allowance_ms(capture.read);
  const ssize_t n =
      read_report(capture.fd, dump_buffer, sizeof(dump_buffer), /*begun=*/true, waits);
  if (n <= 0) {
    if (waits->stalled) capture.stats.failures += kStallFailures;
    capture.stopped = waits->stopped;
    return 0;
  }
  capture.read += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

// Copies the body until the device reports the end of the data or an error.
void copy_body(capture_state& capture, coredump_file* file, uint64_t room) {
  body_copy copy = {room, kWritebackStretch, capture.header.coredump_size};
  report_waits waits;
  for (;;) {
    const size_t n = read_body_chunk(capture, &waits);
    if (n == 0) break;
    if (copy.cut) continue;  // read on, so the next report starts where it should

    size_t keep = n;
    const uint64_t growth = coredump_growth_bound(*file, keep);
    grow_room(*file, capture.stem, growth, &copy);
    if (copy.limit != kUnlimited && file->file_bytes + growth > copy.limit) {
      // An uncompressed file keeps what still fits of this chunk.
      keep = file->compressed || copy.limit <= file->file_bytes
                 ? 0
                 : static_cast<size_t>(copy.limit - file->file_bytes);
      copy.cut = true;
    }
    if (keep > 0 && !coredump_append(file, dump_buffer, keep)) {
      PLOG(ERROR) << "writing file: " << escape_name(file->path) << " failed";
      return;
    }
    capture.kept += keep;
    // The coredump_kept line and the space guard's record say "KEPT of READ".
    DCHECK_LE(capture.kept, capture.read);
  }
  if (!coredump_finish(file)) {
    PLOG(ERROR) << "writing file: " << escape_name(file->path) << " failed";
    return;
  }
  capture.cut = copy.cut;
  if (copy.cut) {
    LOG(WARNING) << "space guard: coredump cut to " << capture.kept << " of " << capture.read
                 << " bytes read: " << escape_name(file->path);
  }
}

// Logged before any sync, so the record carries what the copy left in errno.
void log_size_mismatch(const capture_state& capture) {
  if (capture.read != capture.header.coredump_size) {
    PLOG(ERROR) << "Mismatch in coredump data size:" << " reported "
                << capture.header.coredump_size << " read " << capture.read;
  }
}

// The body bytes the file holds. A failed write may have left part of its chunk in a raw file,
// so that file's size is what counts. A compressed file is flushed after every chunk: its
// decompression yields exactly the chunks whose output was written whole, that is what was kept.
uint64_t coredump_held(const coredump_file& file, uint64_t kept) {
  struct stat st;
  if (file.compressed || fstat(file.fd.get(), &st) != 0) return kept;
  return static_cast<uint64_t>(st.st_size);
}

// Creates the coredump file and copies the body into it, then syncs the file and its name.
// Returns kReportHandled, or the negated errno when the file cannot be created.
int store_coredump(capture_state& capture, uint64_t room) {
  LOG(VERBOSE) << "generate coredump, dev: " << escape_name(capture.node_name)
               << " time: " << capture.time_stamp;
  const bool compressed = settings().compress_level != 0;
  coredump_file file;
  if (!coredump_open(&file,
                     compressed ? compressed_coredump_path(capture.stem) : coredump_path(capture.stem),
                     compressed, settings().compress_level)) {
    int error = errno;
    PLOG(ERROR) << "unable to create coredump file:" << escape_name(file.path);
    return -error;
  }
  capture.files = true;
  copy_body(capture, &file, room);
  log_size_mismatch(capture);
  // The dump reaches stable storage, and so does its name, before a crashinfo file claims it.
  if (!coredump_sync(&file)) PLOG(ERROR) << "could not sync file: " << escape_name(file.path);
  // After the sync, which cuts a direct copy's file back to its data.
  capture.held = coredump_held(file, capture.kept);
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
  LOG(WARNING) << "rate limit: coredump of " << escape_name(subsystem) << " dropped, " << stored
               << " in the last hour";
  return true;
}

// Reads the body to the end of the data and keeps none of it, so the next report starts
// where it should.
void discard_body(capture_state& capture) {
  report_waits waits;
  while (read_body_chunk(capture, &waits) > 0) {
    // nothing of it is kept
  }
  log_size_mismatch(capture);
}

// Reads and checks the header, stores or discards the body and writes the crashinfo file.
// Returns kReportHandled, kBadReport, or the negated errno of a coredump file that could not
// be created.
int store_report(capture_state& capture) {
  int result = read_header(capture);
  if (result != kReportHandled) return result;
  if (!validate_crashinfo_hdr(capture.header)) return kBadReport;

  const uint64_t announced = capture.header.coredump_size;
  const int64_t now_ms = boottime_ms();
  capture.dropped = announced != 0 && rate_cap_reached(capture.subsystem, now_ms);
  // Room is made for the first stretch here and for the others as the file grows.
  const uint64_t room = make_room(
      capture.stem, capture.dropped ? 0 : std::min<uint64_t>(announced, kWritebackStretch));
  if (capture.dropped) {
    discard_body(capture);
  } else if (announced != 0) {
    result = store_coredump(capture, room);
    if (result != kReportHandled) return result;
    if (settings().max_dumps_per_hour != 0) note_dump_stored(capture.subsystem, now_ms);
  }
  if (generate_crashinfo(capture)) capture.files = true;
  return kReportHandled;
}

}  // namespace

capture_outcome capture_crash_report(int fd, const std::string& node_name, int64_t capture_time,
                                    const std::string& time_stamp, capture_stats* stats) {
  // Allocated for this capture alone, the header value-initialised to zero bytes.
  auto capture = std::make_unique<capture_state>();
  capture->start_ms = monotonic_ms();
  capture->fd = fd;
  capture->node_name = node_name;
  capture->subsystem = subsystem_name(node_name);
  capture->capture_time = capture_time;
  capture->time_stamp = time_stamp;
  capture->stem = artifact_stem(capture->subsystem, time_stamp);
  const int result = store_report(*capture);
  if (stats != nullptr) *stats = capture->stats;

  if (result == kReportHandled) {
    // Log text read by operators and tools: one record for every report that left files.
    if (capture->files) {
      LOG(INFO) << "captured dev: " << escape_name(node_name) << " time: " << time_stamp
                << " kept: " << capture->kept << " read: " << capture->read
                << " ms: " << monotonic_ms() - capture->start_ms;
    }
    return capture_outcome::go_on;
  }
  if (result == kBadReport) {
    invalidate_crash_report(fd, node_name);
    return capture_outcome::go_on;
  }
  // The coredump file could not be created: clear whatever of this stem exists and stop.
  remove_artifacts(capture->stem);
  return capture_outcome::stop_loop;
}

void invalidate_crash_report(int fd, const std::string& node_name) {
  // Made once: an interrupted invalidation is not repeated.
  if (write(fd, &kInvalidateReportByte, 1) < 0) {
    int error = errno;
    LOG(WARNING) << "could not invalidate crash report dev:" << escape_name(node_name)
                 << ", fd:" << fd << ", errno:" << error;
  }
}
