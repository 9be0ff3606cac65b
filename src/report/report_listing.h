// The sorted listing: every report the walks hand over, kept compactly (a small fixed record
// and its texts in large shared blocks), then put in order. Sorting is a step after the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "report/report_record.h"
#include "report/report_scan.h"

// A crash_report without its strings, which live in the listing's blocks.
struct packed_report {
  uint64_t text_at = 0;  // stem, reason, counter and cause, one after the other
  uint16_t stem_size = 0;
  uint16_t reason_size = 0;
  uint16_t count_size = 0;
  uint16_t cause_size = 0;
  artifact_file crashinfo;
  artifact_file coredump;
  uint64_t kept_bytes = 0;
  uint64_t read_bytes = 0;
  uint64_t stopped_read = 0;
  uint64_t stopped_announced = 0;
  uint64_t held_bytes = 0;
  uint64_t announced_bytes = 0;
  uint32_t dir = 0;
  char crashinfo_extension[4] = {};
  uint8_t flags = 0;
};

struct dump_listing {
  std::vector<dump_dir_scan> dirs;  // each directory once, as first given
  std::vector<packed_report> packed;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t block_used = 0;
  // Positions in packed of the reports order_reports kept, in their order.
  std::vector<uint32_t> order;
};

// The directories to read: each once, as first given, however it is named (the same st_dev and
// st_ino). One that cannot be looked at is kept, for its error when it is read.
std::vector<std::string> distinct_dirs(const std::vector<std::string>& dirs);

// Walks each of distinct_dirs(dirs) into listing; each directory or file that cannot be read
// gives its one line on standard error. Returns how many directories could not be read.
size_t collect_reports(const std::vector<std::string>& dirs, const scan_options& options,
                       dump_listing* listing);

// Some directory or file could not be read: the exit status is then 1.
bool listing_troubled(const dump_listing& listing);

size_t report_count(const dump_listing& listing);
crash_report report_at(const dump_listing& listing, size_t index);

// Fills listing->order with the reports that keep passes, newest first (newer_report). Compact
// keys are sorted, not the records.
void order_reports(dump_listing* listing, const std::function<bool(const crash_report&)>& keep);
