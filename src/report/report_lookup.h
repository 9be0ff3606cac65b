// Picks the report that `show` and `cat` name: a stem, or "latest" (of one subsystem, when given).
#pragma once

#include <string>

#include "report/report_scan.h"

inline constexpr const char kLatestReport[] = "latest";

// The report, or nullptr with a one-line message in *error.
const crash_report* find_report(const dump_listing& listing, const std::string& dir,
                                const std::string& target, const std::string& subsystem,
                                std::string* error);
