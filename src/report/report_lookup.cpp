/*
 * Gathers the scans of several directories in one dump_listing and picks a report from it.
 * named_report decides whether the word is a stem, "latest" or a subsystem, has scan_dirs read the
 * directories and lets find_report choose. The report returned is a pointer into listing->reports,
 * so the listing must outlive it and stay unchanged.
 */
#include "report/report_lookup.h"

#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/text_format.h"
#include "retention/artifact_names.h"

size_t scan_dirs(const std::vector<std::string>& dirs, const scan_options& options,
                 dump_listing* listing) {
  size_t failed = 0;
  for (const std::string& dir : dirs) {
    // scan_dump_dir adds its entry to dirs before it can fail, so back() is the directory that
    // failed. The others are still scanned.
    if (!scan_dump_dir(dir, options, listing)) {
      (void)report_failure(listing->dirs.back().error);
      ++failed;
    }
  }
  return failed;
}

std::string dir_names(const dump_listing& listing) {
  std::string names;
  for (const dump_dir_scan& d : listing.dirs) {
    if (!d.ok) continue;
    if (!names.empty()) names += ", ";
    names += d.dir;
  }
  return names;
}

bool is_stem(const std::string& word) {
  // Strictly longer, because a stem needs a subsystem before its stamp.
  return word.size() > kTimeStampLength &&
         stamp_has_digits(word.substr(word.size() - kTimeStampLength));
}

lookup_result find_report(const dump_listing& listing, const std::string& target,
                          const std::string& subsystem, const crash_report** report,
                          std::string* error) {
  const bool latest = target == kLatestReport;
  const crash_report* best = nullptr;
  for (const crash_report& r : listing.reports) {
    if (!subsystem.empty() && report_subsystem(r) != subsystem) continue;
    if (latest) {
      if (best == nullptr || newer_report(r, *best)) best = &r;
      continue;
    }
    if (r.stem != target) continue;
    if (best != nullptr && best->dir != r.dir) {
      // dir is an index into listing.dirs; min and max name the two directories in the order they
      // were scanned.
      const std::string& a = listing.dirs[std::min(best->dir, r.dir)].dir;
      const std::string& b = listing.dirs[std::max(best->dir, r.dir)].dir;
      *error = "crash report " + target + " is in " + a + " and in " + b + ": give one -d";
      return lookup_result::ambiguous;
    }
    best = &r;
  }
  if (best != nullptr) {
    *report = best;
    return lookup_result::found;
  }
  const std::string where = dir_names(listing);
  if (latest) {
    *error = subsystem.empty() ? "no crash reports in " + where
                               : "no crash reports of " + subsystem + " in " + where;
  } else {
    *error = "no crash report " + target + " in " + where;
  }
  return lookup_result::not_found;
}

// The report that show and cat name, from every directory; nullptr after its error line, with
// *status set.
const crash_report* named_report(const report_request& request, dump_listing* listing,
                                 int* status) {
  // A word that does not end in a stamp names a subsystem: its latest report.
  std::string target = request.target;
  std::string subsystem = request.filter.scan.subsystem;
  if (target != kLatestReport && !is_stem(target)) {
    // The word replaces any subsystem from the filter: "modem" becomes the latest report of modem.
    subsystem = target;
    target = kLatestReport;
  }
  scan_options options;
  options.subsystem = subsystem;
  const size_t failed = scan_dirs(request.dirs, options, listing);
  *status = failed == 0 ? 0 : kExitFailure;
  // Each directory has already had its error line, so no "not found" message follows. If only some
  // failed, the search goes on in the rest and *status keeps the failure.
  if (failed == request.dirs.size()) return nullptr;
  const crash_report* report = nullptr;
  std::string error;
  switch (find_report(*listing, target, subsystem, &report, &error)) {
    case lookup_result::found:
      return report;
    case lookup_result::ambiguous:
      *status = usage_failure(error);
      return nullptr;
    case lookup_result::not_found:
      *status = report_failure(error);
      return nullptr;
  }
  return nullptr;
}

