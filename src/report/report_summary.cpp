#include "report/report_summary.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <unordered_map>

#include "platform/properties.h"
#include "platform/settings.h"
#include "report/report_order.h"
#include "report/text_format.h"

namespace {

void add_reason(subsystem_tally* s, const std::string& reason, const reason_tally& seen) {
  reason_tally& r = s->reasons[reason];
  if (r.count == 0 || newer_than(seen.newest_stem, seen.newest_latest, seen.newest_dir,
                                 r.newest_stem, r.newest_latest, r.newest_dir)) {
    r.newest_stem = seen.newest_stem;
    r.newest_latest = seen.newest_latest;
    r.newest_dir = seen.newest_dir;
  }
  r.count += seen.count;
}

void add_span(subsystem_summary* s, const subsystem_summary& other) {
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
  if (report.crashinfo.present && report.valid) {
    add_reason(&t, report.reason, reason_tally{1, report.stem, latest_file(report), report.dir});
  }
}

void merge_tally(summary_tally* tally, const summary_tally& other) {
  for (const auto& [name, o] : other.subsystems) {
    subsystem_tally& t = tally->subsystems[name];
    if (t.summary.reports == 0) t.summary.name = name;
    add_span(&t.summary, o.summary);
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

dump_summary finish_summary(const summary_tally& tally) {
  dump_summary summary = tally.totals;
  for (const auto& [name, t] : tally.subsystems) {
    subsystem_summary s = t.summary;
    std::vector<std::pair<const std::string*, const reason_tally*>> reasons;
    for (const auto& [reason, r] : t.reasons) reasons.emplace_back(&reason, &r);
    std::sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) {
      if (a.second->count != b.second->count) return a.second->count > b.second->count;
      return newer_than(a.second->newest_stem, a.second->newest_latest, a.second->newest_dir,
                        b.second->newest_stem, b.second->newest_latest, b.second->newest_dir);
    });
    for (const auto& [reason, r] : reasons) s.reasons.push_back(reason_count{*reason, r->count});
    summary.subsystems.push_back(std::move(s));
  }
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
