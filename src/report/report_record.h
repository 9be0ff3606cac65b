// One crash report as the report tool sees it: its stem, what its crashinfo file says and the
// two files' sizes and times. Nothing else of the files is kept.
#pragma once

#include <cstdint>
#include <string>

// What a record keeps of a reason, a counter or a drop's cause.
inline constexpr size_t kMaxReasonBytes = 1024;

struct artifact_file {
  bool present = false;
  bool compressed = false;  // a coredump stored as one zstd frame
  uint64_t size = 0;  // st_size at fstat: what the file takes as the space guard counts it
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

// a was modified after b.
bool later(const artifact_file& a, const artifact_file& b);

// The file of the report modified last: what breaks a tie of two stamps.
const artifact_file& latest_file(const crash_report& report);
