// Reads back the crashinfo files the daemon writes: "crash_reason: REASON\n", then
// "crash_count: VALUE\n" when the driver's counter was not empty, then
// "coredump_kept: KEPT of READ\n" when the space guard cut the dump.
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
  bool truncated = false;  // a coredump_kept line ends the file
  uint64_t kept_bytes = 0;
  uint64_t read_bytes = 0;
};

crashinfo_content parse_crashinfo(const std::string& text);

// The counter value as a number: leading and trailing white space dropped, then decimal digits
// only. False when it is anything else.
bool crash_count_number(const std::string& count_text, uint64_t* value);
