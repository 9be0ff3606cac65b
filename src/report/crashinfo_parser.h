// Reads back the crashinfo files the daemon writes: "crash_reason: REASON\n", then
// "crash_count: VALUE\n" when the driver's counter was not empty, then any of these lines, each
// at most once (the daemon writes them in this order; any order is read):
//   "coredump_kept: KEPT of READ\n"     the space guard cut the dump
//   "capture_stopped: READ of ANNOUNCED\n"  an orderly stop ended the copy early
//   "coredump_dropped: CAUSE\n"         the body was discarded ("rate limit"); no coredump
//   "coredump_short: HELD of ANNOUNCED\n"  a read, a write or the data ended early
#pragma once

#include <cstdint>
#include <string>

struct crashinfo_content {
  // False for an empty file or one that does not begin with "crash_reason: " (a power cut
  // before its sync, or not written by the daemon); nothing else is then filled in.
  bool valid = false;
  // Everything between "crash_reason: " and the last "crash_count: " line, as written:
  // a reason may span several lines.
  std::string reason;
  bool has_count = false;
  std::string count_text;  // the counter value verbatim, usually "7\n"
  bool truncated = false;  // a coredump_kept line
  uint64_t kept_bytes = 0;
  uint64_t read_bytes = 0;
  bool stopped = false;  // a capture_stopped line
  uint64_t stopped_read = 0;
  uint64_t stopped_announced = 0;
  bool dropped = false;      // a coredump_dropped line
  std::string dropped_cause;  // its text, "rate limit"
  bool coredump_short = false;  // a coredump_short line
  uint64_t held_bytes = 0;
  uint64_t announced_bytes = 0;
};

crashinfo_content parse_crashinfo(const std::string& text);

// The counter value as a number: leading and trailing white space dropped, then decimal digits
// only. False when it is anything else.
bool crash_count_number(const std::string& count_text, uint64_t* value);
