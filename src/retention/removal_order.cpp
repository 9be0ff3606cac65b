#include "retention/removal_order.h"

#include <queue>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace {

// What one subsystem offers, in its own order: its other older reports oldest first, then the
// records of its first capture.
std::vector<trvx_track> subsystem_order(const indexed_subsystem& s, const std::string& stem) {
  const int64_t newest = s.tracks.back().time;
  std::unordered_set<std::string> newest_stems;
  for (const trvx_track& t : s.tracks) {
    if (t.time == newest) newest_stems.insert(t.stem);
  }
  std::vector<trvx_track> order;
  std::vector<trvx_track> first;
  for (const trvx_track& t : s.tracks) {
    if (t.time == newest) break;
    if (newest_stems.count(t.stem) != 0 || t.stem == stem) continue;
    (is_kept_first(s.subsystem, t.stem) ? first : order).push_back(t);
  }
  order.insert(order.end(), first.begin(), first.end());
  return order;
}

}  // namespace

std::vector<removal_candidate> removal_order(const std::string& stem) {
  const std::vector<indexed_subsystem> subsystems = indexed_by_subsystem(2);
  std::vector<std::vector<trvx_track>> offers;
  offers.reserve(subsystems.size());
  for (const indexed_subsystem& s : subsystems) offers.push_back(subsystem_order(s, stem));

  // A merge of the subsystems' orders: (time, subsystem, position), smallest first.
  using head = std::tuple<int64_t, size_t, size_t>;
  std::priority_queue<head, std::vector<head>, std::greater<head>> heads;
  for (size_t i = 0; i < offers.size(); ++i) {
    if (!offers[i].empty()) heads.emplace(offers[i][0].time, i, 0);
  }
  std::vector<removal_candidate> out;
  while (!heads.empty()) {
    const auto [when, i, at] = heads.top();
    (void)when;
    heads.pop();
    out.push_back({subsystems[i].subsystem, offers[i][at]});
    if (at + 1 < offers[i].size()) heads.emplace(offers[i][at + 1].time, i, at + 1);
  }
  return out;
}
