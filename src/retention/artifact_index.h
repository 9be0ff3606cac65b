// The Artifact index: per subsystem, the stored crash reports ordered by time.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct trvx_track {
  std::string stem;
  int64_t time;
};

// Ordered by time alone; the stem never takes part.
inline bool operator>(const trvx_track& a, const trvx_track& b) {
  return a.time > b.time;
}

// The top is the oldest report of the subsystem.
using trvx_track_heap =
    std::priority_queue<trvx_track, std::vector<trvx_track>, std::greater<trvx_track>>;

extern std::unordered_map<std::string, trvx_track_heap> artifact_index;

// With keep_first: per subsystem, the stem of its first capture since start-up. Never stored:
// a restart starts afresh.
extern std::unordered_map<std::string, std::string> first_captures;

// The stems of the reports whose coredump the rate cap dropped since start-up (a restart starts
// afresh), while the index holds them.
extern std::unordered_set<std::string> dropped_captures;

// Indexes one crashinfo file by its bare name (beginning "crashinfo_") and time; when the
// subsystem then holds more than max_count reports, the oldest one's files are deleted (with
// keep_first, the oldest but the subsystem's first capture). Returns false when that oldest
// was this very report, whose files are then gone; true otherwise, unparsed names included.
bool register_artifacts(const std::string& file_name, int64_t time);

// register_artifacts for a report the daemon has just captured: with keep_first, the first
// capture of each subsystem since start-up is marked as the one the count never prunes. For a
// report whose coredump the rate cap dropped, the count removes the subsystem's oldest other
// dropped report when there is one, so dropped reports displace each other and not the stored
// coredumps.
bool register_capture(const std::string& file_name, int64_t time, bool dropped = false);

// With keep_first on: true for the stem of the subsystem's first capture since start-up.
bool is_kept_first(const std::string& subsystem, const std::string& stem);

// One subsystem's records, oldest first (records of one time in the heap's own order).
struct indexed_subsystem {
  std::string subsystem;
  std::vector<trvx_track> tracks;
};

// Every subsystem with at least min_records records, in the index's own order.
std::vector<indexed_subsystem> indexed_by_subsystem(size_t min_records);

// The stems of every record in the index.
std::unordered_set<std::string> indexed_stems();

// Takes these records of the subsystem out of the index, one record for each (matched by stem
// and time), in one pass over its heap.
void erase_indexed(const std::string& subsystem, const std::vector<trvx_track>& gone);

// Reports in the index, over every subsystem.
size_t indexed_reports();

// Indexes the crashinfo files already in dump_dir, pruning as it goes.
void scan_artifacts();
