// Turning one readable crash device into artifact files.
#pragma once

#include <cstdint>
#include <string>

enum class CaptureOutcome {
  kGoOn,      // go on with the next event
  kStopLoop,  // the coredump file could not be created: the loop ends
};

// Reads one crash report from fd (the node node_name) and stores it under the stamp.
CaptureOutcome capture_crash_report(int fd, const std::string& node_name, int64_t capture_time,
                                    const std::string& time_stamp);

// Tells the device node_name (on fd) that its current report is unusable.
void invalidate_crash_report(int fd, const std::string& node_name);
