/*
 * Turns the word given to a command into one report of a freshly collected listing. named_report
 * decides whether the word is a stem or a subsystem, fills the listing, lets find_report scan it,
 * and turns the outcome into an exit status and an error line. Nothing here sorts: the newest
 * report is found in one pass over the listing as stored.
 */
#include "report/report_lookup.h"

#include <algorithm>

#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_order.h"
#include "report/text_format.h"
#include "retention/artifact_names.h"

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
  // The size must exceed the stamp's, so a bare stamp with no subsystem before it is no stem; the
  // test also keeps the subtraction from wrapping.
  return word.size() > kTimeStampLength &&
         stamp_has_digits(word.substr(word.size() - kTimeStampLength));
}

lookup_result find_report(const dump_listing& listing, const std::string& target,
                          const std::string& subsystem, size_t* index, std::string* error) {
  const bool latest = target == kLatestReport;
  bool found = false;
  crash_report best;
  for (size_t i = 0; i < report_count(listing); ++i) {
    crash_report r = report_at(listing, i);
    if (!subsystem.empty() && report_subsystem(r) != subsystem) continue;
    if (latest) {
      // found is tested first because best starts with an empty stem, and newer_report counts the
      // stamp back from a stem's end.
      if (!found || newer_report(r, best)) {
        best = std::move(r);
        *index = i;
        found = true;
      }
      continue;
    }
    if (r.stem != target) continue;
    if (found && best.dir != r.dir) {
      // The lower index is named first, so the message keeps the order in which the directories
      // were given.
      const std::string& a = listing.dirs[std::min(best.dir, r.dir)].dir;
      const std::string& b = listing.dirs[std::max(best.dir, r.dir)].dir;
      *error = "crash report " + target + " is in " + a + " and in " + b + ": give one -d";
      return lookup_result::ambiguous;
    }
    best = std::move(r);
    *index = i;
    found = true;
  }
  if (found) return lookup_result::found;
  const std::string where = dir_names(listing);
  if (latest) {
    *error = subsystem.empty() ? "no crash reports in " + where
                               : "no crash reports of " + subsystem + " in " + where;
  } else {
    *error = "no crash report " + target + " in " + where;
  }
  return lookup_result::not_found;
}

bool named_report(const report_request& request, dump_listing* listing, crash_report* report,
                  size_t* index, int* status) {
  // A word that does not end in a stamp names a subsystem: its latest report.
  std::string target = request.target;
  std::string subsystem = request.filter.scan.subsystem;
  if (target != kLatestReport && !is_stem(target)) {
    subsystem = target;
    target = kLatestReport;
  }
  scan_options options;
  options.subsystem = subsystem;
  const size_t failed = collect_reports(request.dirs, options, listing);
  *status = listing_troubled(*listing) ? kExitFailure : 0;
  // With no directory read there is nothing to search, and collect_reports has already printed
  // why. *status is set before the search, so a report found despite some trouble still returns
  // true with the failure status.
  if (failed == listing->dirs.size()) return false;
  std::string error;
  switch (find_report(*listing, target, subsystem, index, &error)) {
    case lookup_result::found:
      *report = report_at(*listing, *index);
      return true;
    case lookup_result::ambiguous:
      *status = usage_failure(error);
      return false;
    case lookup_result::not_found:
      *status = report_failure(error);
      return false;
  }
  return false;
}
