// Turning one readable crash device into artifact files.
#pragma once

#include <cstdint>
#include <string>

#include "capture/capture_state.h"

enum class capture_outcome {
  go_on,      // go on with the next event
  stop_loop,  // the coredump file could not be created: the loop ends
};

// Ten failed header reads in a row suspend a descriptor; a stretch that never came is worth
// that many at once.
inline constexpr int kStallFailures = 10;

// Reads one crash report from fd (the node node_name) and stores it under the stamp.
capture_outcome capture_crash_report(int fd, const std::string& node_name, int64_t capture_time,
                                    const std::string& time_stamp, capture_stats* stats = nullptr);

// Tells the device node_name (on fd) that its current report is unusable.
void invalidate_crash_report(int fd, const std::string& node_name);
