/*
 * Counts reports into a tally by subsystem, state and reason, and turns that tally into the final
 * summary. tally_report takes one report at a time and merge_tally folds one tally into another;
 * both go through add_span and add_reason, so they count alike. finish_summary comes last and uses
 * the tally up. Separate from this, two functions read the file system's usage and the space
 * guard's limits.
 */
#include "report/report_summary.h"

#include <sys/statvfs.h>

#include <string.h>

#include <algorithm>
#include <unordered_map>

#include "platform/properties.h"
#include "platform/settings.h"
#include "retention/artifact_names.h"
#include "report/text_format.h"

namespace {

// newer_than for two reports of one subsystem.
bool newer_tally(const reason_tally& a, const reason_tally& b) {
  // The stem step of newer_than drops out: within one subsystem, equal stamps mean equal stems.
  const int by_stamp = memcmp(a.newest_stamp, b.newest_stamp, sizeof(a.newest_stamp));
  if (by_stamp != 0) return by_stamp > 0;
  if (later(a.newest_latest, b.newest_latest)) return true;
  if (later(b.newest_latest, a.newest_latest)) return false;
  return a.newest_dir < b.newest_dir;
}

void add_reason(subsystem_tally* s, const std::string& reason, const reason_tally& seen) {
  reason_tally& r = s->reasons[reason];
  // The old count is saved because a newer report's data replaces the whole entry: 3 counted and 1
  // newer seen give the new stamp with a count of 4.
  const uint64_t count = r.count;
  if (count == 0 || newer_tally(seen, r)) r = seen;
  r.count = count + seen.count;
}

void add_span(subsystem_summary* s, const subsystem_summary& other) {
  // An empty span takes the other's stamps as they are, so reports may grow only after both tests.
  // other must hold a report, or its empty stamp would pass as the oldest.
  if (s->reports == 0 || other.oldest_stamp < s->oldest_stamp) s->oldest_stamp = other.oldest_stamp;
  if (s->reports == 0 || other.newest_stamp > s->newest_stamp) s->newest_stamp = other.newest_stamp;
  s->reports += other.reports;
  s->bytes += other.bytes;
  for (size_t i = 0; i < kReportStates; ++i) s->states.by_state[i] += other.states.by_state[i];
}

}  // namespace

void tally_report(summary_tally* tally, const crash_report& report) {
  const std::string subsystem = report_subsystem(report);
  subsystem_tally& t = tally->subsystems[subsystem];
  subsystem_summary one;
  one.oldest_stamp = one.newest_stamp = stem_stamp(report.stem);
  one.reports = 1;
  one.bytes = report_bytes(report);
  const report_state state = state_of(report);
  one.states.add(state);
  // Must come before add_span, which makes reports nonzero.
  if (t.summary.reports == 0) t.summary.name = subsystem;
  add_span(&t.summary, one);
  dump_summary& totals = tally->totals;
  totals.states.add(state);
  ++totals.reports;
  totals.bytes += one.bytes;
  if (state == report_state::no_crashinfo) {
    ++totals.orphans;
    totals.orphan_bytes += one.bytes;
  }
  // A missing or damaged crashinfo file gives no reason, so the reason counts can sum to less than
  // the subsystem's reports.
  if (report.crashinfo.present && report.valid) {
    reason_tally seen;
    seen.count = 1;
    memcpy(seen.newest_stamp, report.stem.data() + report.stem.size() - kTimeStampLength,
           kTimeStampLength);
    seen.newest_latest = latest_file(report);
    seen.newest_dir = report.dir;
    add_reason(&t, report.reason, seen);
  }
}

void merge_tally(summary_tally* tally, const summary_tally& other) {
  for (const auto& [name, o] : other.subsystems) {
    subsystem_tally& t = tally->subsystems[name];
    if (t.summary.reports == 0) t.summary.name = name;
    add_span(&t.summary, o.summary);
    // A tie can come down to newest_dir, a plain index, so both tallies must number their
    // directories alike.
    for (const auto& [reason, r] : o.reasons) add_reason(&t, reason, r);
  }
  dump_summary& a = tally->totals;
  const dump_summary& b = other.totals;
  a.reports += b.reports;
  a.bytes += b.bytes;
  for (size_t i = 0; i < kReportStates; ++i) a.states.by_state[i] += b.states.by_state[i];
  a.orphans += b.orphans;
  a.orphan_bytes += b.orphan_bytes;
  a.other_entries += b.other_entries;
  a.other_bytes += b.other_bytes;
}

dump_summary finish_summary(summary_tally&& tally) {
  dump_summary summary = tally.totals;
  for (auto& [name, t] : tally.subsystems) {
    subsystem_summary s = std::move(t.summary);
    std::vector<std::pair<reason_tally, std::string>> reasons;
    reasons.reserve(t.reasons.size());
    while (!t.reasons.empty()) {
      // Extracting the node makes its key movable, so the reason's text need not be copied, and
      // the map shrinks as the vector grows.
      auto node = t.reasons.extract(t.reasons.begin());
      reasons.emplace_back(node.mapped(), std::move(node.key()));
    }
    std::sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) {
      // The most frequent reason comes first; of equal counts, the one seen most recently.
      if (a.first.count != b.first.count) return a.first.count > b.first.count;
      return newer_tally(a.first, b.first);
    });
    s.reasons.reserve(reasons.size());
    for (auto& [r, reason] : reasons) s.reasons.push_back(reason_count{std::move(reason), r.count});
    summary.subsystems.push_back(std::move(s));
  }
  summary.dump_dir_bytes = summary.bytes + summary.other_bytes;
  return summary;
}

file_system_use file_system_of(const std::string& dir) {
  file_system_use use;
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return use;
  // The block counts below are in units of f_frsize; f_bsize stands in when that is zero.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  use.known = true;
  use.size = static_cast<uint64_t>(st.f_blocks) * unit;
  // f_bfree includes blocks reserved for privileged users and f_bavail does not: of 1000 blocks
  // with 300 free and 250 available, 700 are used and 50 appear in neither figure.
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
