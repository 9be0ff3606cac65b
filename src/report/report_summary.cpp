/*
 * Condenses an already ordered listing into totals overall and per subsystem, and reads the disk
 * figures and limits that can be set beside them. The summary walks listing.order, not the
 * records, so order_reports has to run first; with an empty order only the foreign entries are
 * counted. The file system and limit readers are independent of it and of each other.
 */
#include "report/report_summary.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <unordered_map>

#include "platform/properties.h"
#include "platform/settings.h"
#include "report/text_format.h"

// A negative dir takes in all directories; otherwise it is an index into listing.dirs.
dump_summary summarize(const dump_listing& listing, const report_filter& filter, int dir) {
  dump_summary summary;
  std::map<std::string, subsystem_summary> by_name;
  // Reason -> position in the subsystem's list, per subsystem.
  std::map<std::string, std::unordered_map<std::string, size_t>> reason_index;
  for (const uint32_t i : listing.order) {
    const crash_report& report = listing.reports[i];
    if (dir >= 0 && report.dir != static_cast<uint32_t>(dir)) continue;
    if (!passes_states(filter, report)) continue;
    const std::string subsystem = report_subsystem(report);
    subsystem_summary& s = by_name[subsystem];
    s.name = subsystem;
    const std::string stamp = stem_stamp(report.stem);
    // The zero-padded, year-first stamp form makes text order time order. The zero test must
    // precede the increment below, so the first report sets both ends.
    if (s.reports == 0 || stamp < s.oldest_stamp) s.oldest_stamp = stamp;
    if (s.reports == 0 || stamp > s.newest_stamp) s.newest_stamp = stamp;
    ++s.reports;
    const uint64_t bytes = report_bytes(report);
    s.bytes += bytes;
    const report_state state = state_of(report);
    s.states.add(state);
    summary.states.add(state);
    ++summary.reports;
    summary.bytes += bytes;
    if (state == report_state::no_crashinfo) {
      ++summary.orphans;
      summary.orphan_bytes += bytes;
    }
    if (report.crashinfo.present && report.valid) {
      auto& index = reason_index[subsystem];
      auto it = index.find(report.reason);
      if (it == index.end()) {
        // The size before the push is the new element's position: with two reasons listed, the
        // third gets 2.
        index.emplace(report.reason, s.reasons.size());
        s.reasons.push_back(reason_count{report.reason, 1});
      } else {
        ++s.reasons[it->second].count;
      }
    }
  }
  // Sorting invalidates the positions in reason_index, so it must wait until counting is over.
  for (auto& [name, s] : by_name) {
    // Most frequent first; among equals, the one seen first in the listing, the newest.
    std::stable_sort(
        s.reasons.begin(), s.reasons.end(),
        [](const reason_count& a, const reason_count& b) { return a.count > b.count; });
    summary.subsystems.push_back(std::move(s));
  }
  for (size_t i = 0; i < listing.dirs.size(); ++i) {
    if (dir >= 0 && i != static_cast<size_t>(dir)) continue;
    summary.other_entries += listing.dirs[i].other_entries;
    summary.other_bytes += listing.dirs[i].other_bytes;
  }
  // The filter narrows summary.bytes but not other_bytes.
  summary.dump_dir_bytes = summary.bytes + summary.other_bytes;
  return summary;
}

file_system_use file_system_of(const std::string& dir) {
  file_system_use use;
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return use;
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  use.known = true;
  use.size = static_cast<uint64_t>(st.f_blocks) * unit;
  // f_bfree includes blocks reserved for privileged users, f_bavail does not. With 1000 blocks,
  // 100 free and 50 available, used is 900 units and available 50.
  use.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * unit;
  use.available = static_cast<uint64_t>(st.f_bavail) * unit;
  return use;
}

space_guard_limits read_space_guard_limits() {
  space_guard_limits limits;
  (void)read_space_limit(kMaxUseProperty, kBuildMaxUseProperty, &limits.max_use_bytes);
  (void)read_space_limit(kKeepFreeProperty, kBuildKeepFreeProperty, &limits.keep_free_bytes);
  return limits;
}
