// The order of `list`: newest first by the stamp's text, which a copy pulled without its file
// times keeps; the later modification time breaks a tie.
#pragma once

#include <cstdint>
#include <string>

#include "report/report_record.h"

// By the stamp, then the later modification time, then the stem, then the directory given
// first.
bool newer_report(const crash_report& a, const crash_report& b);

// The same order given a report's stem, its latest_file and its directory.
bool newer_than(const std::string& a_stem, const artifact_file& a_latest, uint32_t a_dir,
                const std::string& b_stem, const artifact_file& b_latest, uint32_t b_dir);

// What the newest-first order looks at first, small enough to sort many of.
struct order_key {
  uint64_t stamp = 0;  // YYYYMMDDhhmmss of a stamp made of digits
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint32_t dir = 0;
  uint32_t index = 0;  // the report's position where it is kept
  bool digits = false;
};

order_key order_key_of(const crash_report& report, uint32_t index);

// a before b, newest first; 0 when the keys alone cannot tell (newer_report then decides).
int compare_keys(const order_key& a, const order_key& b);
