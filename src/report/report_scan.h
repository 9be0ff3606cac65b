// Reads dump directories into one compact record per crash report, for the report tool. Only
// reads: nothing is written, locked or deleted, and a file that vanishes meanwhile is left out.
// A record keeps the names, sizes, times and what the crashinfo file says, with the reason and
// the counter cut to kMaxReasonBytes; nothing else of the files is kept.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "report/crashinfo_parser.h"

// What a record keeps of a reason, a counter or a drop's cause.
inline constexpr size_t kMaxReasonBytes = 1024;

struct artifact_file {
  bool present = false;
  bool compressed = false;  // a coredump stored as one zstd frame
  uint64_t size = 0;  // st_size: what the file takes on disk as the space guard counts it
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
};

enum class report_state { complete, truncated, stopped, dropped, no_coredump, no_crashinfo, damaged };
inline constexpr size_t kReportStates = static_cast<size_t>(report_state::damaged) + 1;

struct crash_report {
  std::string stem;
  // From the crashinfo file, when there is one and it is valid; each at most kMaxReasonBytes.
  std::string reason;
  std::string count_text;
  std::string dropped_cause;
  artifact_file crashinfo;
  artifact_file coredump;
  uint64_t kept_bytes = 0;
  uint64_t read_bytes = 0;
  uint64_t stopped_read = 0;
  uint64_t stopped_announced = 0;
  uint64_t held_bytes = 0;       // coredump_short line
  uint64_t announced_bytes = 0;  // coredump_short line
  uint32_t dir = 0;                 // index of its directory among those scanned
  char crashinfo_extension[4] = {};  // the crashinfo file's name ends in these four characters
  bool valid = false;               // the crashinfo file begins with "crash_reason: "
  bool has_count = false;
  bool truncated = false;  // coredump_kept line
  bool stopped = false;    // capture_stopped line
  bool dropped = false;    // coredump_dropped line
  bool coredump_short = false;  // coredump_short line
  bool reason_cut = false;  // the reason went on beyond kMaxReasonBytes
};

// Which reports a scan keeps: by subsystem and by the stamp, inclusive bounds in the stamp's own
// form ("_2024-03-05_14-07-09"); empty is no bound.
struct scan_options {
  std::string subsystem;
  std::string since_stamp;
  std::string until_stamp;
};

struct dump_dir_scan {
  std::string dir;
  bool ok = false;
  std::string error;  // one line when !ok
  // Entries that are not part of a report: foreign names, directories, a second file of a stem.
  uint64_t other_entries = 0;
  uint64_t other_bytes = 0;  // sizes of the regular files among them
};

struct dump_listing {
  std::vector<dump_dir_scan> dirs;
  // In no particular order; sort with newer_report. A deque grows without copying what it
  // holds, so the peak stays near the records' own size.
  std::deque<crash_report> reports;
  // Positions in reports, newest first, of those order_reports kept.
  std::vector<uint32_t> order;
};

// Scans dir and dir/coredump into listing, as the directory of index listing->dirs.size().
// Returns false (and keeps no report of it) when dir cannot be listed or a file in it cannot be
// read for a reason other than having vanished; the dump_dir_scan then holds the message.
bool scan_dump_dir(const std::string& dir, const scan_options& options, dump_listing* listing);

// The same scan handing each report to emit as soon as both of its files have been looked at,
// in directory order, without keeping it. emit returns false to stop. Returns false with the
// message in *error when the directory cannot be read (reports already handed over stay so).
bool stream_dump_dir(const std::string& dir, uint32_t dir_index, const scan_options& options,
                     const std::function<bool(const crash_report&)>& emit, std::string* error);

// The bytes of a crashinfo file at path in dir, up to 1 MiB: only a regular file, no symlink
// below dir followed (regular_file.h).
bool read_crashinfo_text(const std::string& dir, const std::string& path, std::string* text,
                         std::string* error);

report_state state_of(const crash_report& report);
// "no coredump" for people; "no_coredump" as the JSON value.
const char* state_name(report_state state);
const char* state_key(report_state state);

// The subsystem: the stem without its stamp.
std::string report_subsystem(const crash_report& report);
std::string crashinfo_path_of(const std::string& dir, const crash_report& report);
std::string coredump_path_of(const std::string& dir, const crash_report& report);

// Bytes of both files of a report.
uint64_t report_bytes(const crash_report& report);

// The newest-first order of the listing: by the stamp, then the later modification time, then
// the stem, then the directory given first.
bool newer_report(const crash_report& a, const crash_report& b);

// Fills listing->order with the reports that keep passes, newest first (newer_report), or with
// dir_first one directory after the other, each newest first. The records stay where they are:
// compact keys are sorted, not the records.
void order_reports(dump_listing* listing, bool dir_first,
                   const std::function<bool(const crash_report&)>& keep);
