#include "report/report_lookup.h"

const crash_report* find_report(const dump_listing& listing, const std::string& dir,
                                const std::string& target, const std::string& subsystem,
                                std::string* error) {
  for (const crash_report& report : listing.reports) {
    if (!subsystem.empty() && report.subsystem != subsystem) continue;
    // The listing is newest first.
    if (target == kLatestReport || report.stem == target) return &report;
  }
  if (target == kLatestReport) {
    *error = subsystem.empty() ? "no crash reports in " + dir
                               : "no crash reports of " + subsystem + " in " + dir;
  } else {
    *error = "no crash report " + target + " in " + dir;
  }
  return nullptr;
}
