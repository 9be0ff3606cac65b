// What `summary` tells: per subsystem, the reports kept, their span and bytes and each distinct
// reason; then the totals and the file system the dump directory is on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/report_filter.h"
#include "report/report_record.h"
#include "report/report_scan.h"

struct reason_count {
  std::string reason;
  uint64_t count = 0;
};

struct state_counts {
  uint64_t by_state[kReportStates] = {};  // indexed by report_state
  void add(report_state state) { ++by_state[static_cast<int>(state)]; }
  uint64_t of(report_state state) const { return by_state[static_cast<int>(state)]; }
};

struct subsystem_summary {
  std::string name;
  uint64_t reports = 0;
  std::string oldest_stamp;
  std::string newest_stamp;
  uint64_t bytes = 0;
  state_counts states;
  // Reasons of the reports whose crashinfo file could be read, most frequent first.
  std::vector<reason_count> reasons;
};

struct file_system_use {
  bool known = false;
  uint64_t size = 0;
  uint64_t used = 0;
  uint64_t available = 0;  // free to unprivileged writers: what a writer of the dumps can use
};

struct space_guard_limits {
  uint64_t max_use_bytes = 0;    // 0: not set
  uint64_t keep_free_bytes = 0;  // 0: not set
};

struct dump_summary {
  std::vector<subsystem_summary> subsystems;  // by name
  uint64_t reports = 0;
  uint64_t bytes = 0;  // of every report
  state_counts states;
  uint64_t orphans = 0;  // coredump files without a crashinfo file
  uint64_t orphan_bytes = 0;
  uint64_t other_entries = 0;
  uint64_t other_bytes = 0;
  uint64_t dump_dir_bytes = 0;  // reports and other files together
  file_system_use file_system;
  space_guard_limits guard;
};

// What summary gathers as a walk hands the reports over, keeping no report: per subsystem its
// counts, its span and each distinct reason once, with its count and its newest report.
struct reason_tally {
  uint64_t count = 0;
  // The newest report with it, as newer_than orders them: within one subsystem the stamp stands
  // for the stem.
  char newest_stamp[20] = {};
  artifact_file newest_latest;
  uint32_t newest_dir = 0;
};

struct subsystem_tally {
  subsystem_summary summary;  // its reasons are filled in by finish_summary
  std::unordered_map<std::string, reason_tally> reasons;
};

struct summary_tally {
  std::map<std::string, subsystem_tally> subsystems;
  dump_summary totals;  // everything but subsystems
};

// Counts a report that passed the filters.
void tally_report(summary_tally* tally, const crash_report& report);

// Adds what other gathered (another directory's tally) to tally.
void merge_tally(summary_tally* tally, const summary_tally& other);

// The summary: subsystems by name, each one's reasons most frequent first and among equals the
// one of the newest report first. The tally is used up: its reasons move into the summary.
dump_summary finish_summary(summary_tally&& tally);

// statvfs of dir.
file_system_use file_system_of(const std::string& dir);

// The space guard's properties, as the daemon reads them (megabytes; 0 or unset is off).
space_guard_limits read_space_guard_limits();
