#include "capture/dump_rate.h"

#include <deque>
#include <unordered_map>

namespace {

// Per subsystem, the times of its stored coredumps, oldest first. Starts empty with the
// daemon: the window starts afresh at every start.
std::unordered_map<std::string, std::deque<int64_t>> stored_dumps;

}  // namespace

size_t dumps_in_window(const std::string& subsystem, int64_t now_ms) {
  auto it = stored_dumps.find(subsystem);
  if (it == stored_dumps.end()) return 0;
  std::deque<int64_t>& times = it->second;
  while (!times.empty() && now_ms - times.front() >= kDumpRateWindowMs) times.pop_front();
  return times.size();
}

void note_dump_stored(const std::string& subsystem, int64_t now_ms) {
  stored_dumps[subsystem].push_back(now_ms);
}
