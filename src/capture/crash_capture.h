// Turning one readable crash device into artifact files.
#pragma once

#include <cstdint>
#include <string>

enum class capture_outcome {
  kGoOn,      // go on with the next event
  kStopLoop,  // the coredump file could not be created: the loop ends
};

// What one capture tells the event loop about the health of its descriptor.
struct capture_stats {
  bool header_whole = false;  // all 288 header bytes arrived
  int failures = 0;           // failed header reads; a stretch that never came counts ten
};

// Ten failed header reads in a row suspend a descriptor; a stretch that never came is worth
// that many at once.
inline constexpr int kStallFailures = 10;

// Reads one crash report from fd (the node node_name) and stores it under the stamp.
capture_outcome capture_crash_report(int fd, const std::string& node_name, int64_t capture_time,
                                    const std::string& time_stamp, capture_stats* stats = nullptr);

// Tells the device node_name (on fd) that its current report is unusable.
void invalidate_crash_report(int fd, const std::string& node_name);
