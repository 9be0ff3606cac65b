// The filters of `list` and `summary`: --since, --until, --state.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "report/report_record.h"
#include "report/report_scan.h"

struct report_filter {
  scan_options scan;      // subsystem and the stamp's bounds, applied while scanning
  uint32_t states = 0;    // one bit per report_state; 0 lets every state through
};

// A bound of --since (since set) or --until as an instant, seconds since the epoch: local time
// like the stamps, "YYYY-MM-DD" (its midnight), "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS"
// (of a repeated hour, the earlier instant for --since, the later for --until), or "-N"
// followed by s, m, h or d, that long before now. False for anything else.
bool parse_time_bound(const std::string& text, time_t now, bool since, int64_t* instant);

// A state in its text ("no coredump") or its JSON spelling ("no_coredump").
bool parse_state(const std::string& text, report_state* state);

// What --state takes, for the usage error.
std::string state_choices();

// The report passes the state filter (the scan has applied the others).
bool passes_states(const report_filter& filter, const crash_report& report);
