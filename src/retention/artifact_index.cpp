#include "retention/artifact_index.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <utility>

#include <android-base/logging.h>

#include "platform/io.h"
#include "platform/settings.h"
#include "platform/text_escape.h"
#include "retention/artifact_dirs.h"
#include "retention/artifact_names.h"
#include "retention/artifact_removal.h"

std::unordered_map<std::string, trvx_track_heap> artifact_index;
std::unordered_map<std::string, std::string> first_captures;
std::unordered_set<std::string> dropped_captures;

namespace {

// Takes the oldest record out of a heap that is over the count, passing over the subsystem's
// first capture when keep_first marks one (unless no other record is left to go).
trvx_track pop_oldest(const std::string& subsystem, trvx_track_heap* heap) {
  trvx_track oldest = heap->top();  // a copy: pop() frees what top() refers to
  heap->pop();
  if (!is_kept_first(subsystem, oldest.stem)) return oldest;
  std::vector<trvx_track> passed = {oldest};
  while (!heap->empty() && is_kept_first(subsystem, heap->top().stem)) {
    passed.push_back(heap->top());
    heap->pop();
  }
  if (heap->empty()) {
    oldest = passed.front();
    passed.erase(passed.begin());
  } else {
    oldest = heap->top();
    heap->pop();
  }
  for (const trvx_track& t : passed) heap->push(t);
  return oldest;
}

// For a report the rate cap dropped (stem): takes the subsystem's oldest other dropped report
// out of a heap that is over the count, passing over a first capture that keep_first marks.
// False, with the heap as it was, when there is none.
bool pop_oldest_dropped(const std::string& subsystem, const std::string& stem,
                        trvx_track_heap* heap, trvx_track* gone) {
  std::vector<trvx_track> passed;
  bool found = false;
  while (!heap->empty() && !found) {
    const trvx_track t = heap->top();  // a copy: pop() frees what top() refers to
    heap->pop();
    if (t.stem != stem && dropped_captures.count(t.stem) != 0 && !is_kept_first(subsystem, t.stem)) {
      *gone = t;
      found = true;
    } else {
      passed.push_back(t);
    }
  }
  for (const trvx_track& t : passed) heap->push(t);
  return found;
}

// dirs: the directories the caller's batch of registrations shares for its removals, or null
// for a registration of its own.
bool register_track(const std::string& file_name, int64_t time, bool captured, bool dropped,
                    const artifact_dir_fds* dirs) {
  std::string stem;
  std::string subsystem;
  if (!parse_crashinfo_file_name(file_name, &stem, &subsystem)) return true;
  LOG(VERBOSE) << "register_artifacts: " << escape_name(file_name)
               << " subsystem: " << escape_name(subsystem);

  if (captured && settings().keep_first) (void)first_captures.emplace(subsystem, stem);
  if (dropped) (void)dropped_captures.insert(stem);
  trvx_track_heap& heap = artifact_index[subsystem];
  heap.push(trvx_track{stem, time});
  if (heap.size() > settings().max_count) {
    trvx_track oldest{};
    if (!dropped || !pop_oldest_dropped(subsystem, stem, &heap, &oldest)) {
      oldest = pop_oldest(subsystem, &heap);
    }
    (void)dropped_captures.erase(oldest.stem);
    // One push, one pop: a subsystem never holds more than the count.
    DCHECK_LE(heap.size(), settings().max_count);
    if (dirs != nullptr) {
      remove_artifacts(*dirs, oldest.stem);
    } else {
      remove_artifacts(oldest.stem);
    }
    return oldest.stem != stem;
  }
  return true;
}

}  // namespace

bool register_artifacts(const std::string& file_name, int64_t time) {
  return register_track(file_name, time, /*captured=*/false, /*dropped=*/false, nullptr);
}

bool register_capture(const std::string& file_name, int64_t time, bool dropped) {
  return register_track(file_name, time, /*captured=*/true, dropped, nullptr);
}

bool is_kept_first(const std::string& subsystem, const std::string& stem) {
  if (!settings().keep_first) return false;
  auto it = first_captures.find(subsystem);
  return it != first_captures.end() && it->second == stem;
}

std::vector<indexed_subsystem> indexed_by_subsystem(size_t min_records) {
  std::vector<indexed_subsystem> out;
  for (const auto& [subsystem, heap] : artifact_index) {
    if (heap.size() < min_records) continue;
    indexed_subsystem& entry = out.emplace_back();
    entry.subsystem = subsystem;
    entry.tracks.reserve(heap.size());
    for (trvx_track_heap copy = heap; !copy.empty(); copy.pop()) entry.tracks.push_back(copy.top());
  }
  return out;
}

std::unordered_set<std::string> indexed_stems() {
  std::unordered_set<std::string> stems;
  for (const auto& [subsystem, heap] : artifact_index) {
    for (trvx_track_heap copy = heap; !copy.empty(); copy.pop()) stems.insert(copy.top().stem);
  }
  return stems;
}

void erase_indexed(const std::string& subsystem, const std::vector<trvx_track>& gone) {
  auto it = artifact_index.find(subsystem);
  if (it == artifact_index.end() || gone.empty()) return;
  std::multiset<std::pair<int64_t, std::string>> left_to_erase;
  for (const trvx_track& t : gone) left_to_erase.emplace(t.time, t.stem);
  // The rest goes back in the order it came out, as a removal of one record always did.
  trvx_track_heap rest;
  for (trvx_track_heap& heap = it->second; !heap.empty(); heap.pop()) {
    const trvx_track& t = heap.top();
    auto match = left_to_erase.find({t.time, t.stem});
    if (match != left_to_erase.end()) {
      left_to_erase.erase(match);
      continue;
    }
    rest.push(t);
  }
  it->second = std::move(rest);
}

size_t indexed_reports() {
  size_t total = 0;
  for (const auto& [subsystem, heap] : artifact_index) total += heap.size();
  return total;
}

void scan_artifacts() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir_retrying(settings().dump_dir.c_str()), closedir);
  if (!dir) {
    int error = errno;
    LOG(ERROR) << "could not open path: " << settings().dump_dir
               << " to scan for files. errno:" << error;
    return;
  }
  // Opened once for every report the scan prunes, not once per removal.
  const artifact_dir_fds dirs;
  while (struct dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, kCrashinfoPrefixLength, kCrashinfoPrefix) != 0) continue;
    // The entry's own time, whatever it is: a symlink is not followed.
    struct stat st;
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    (void)register_track(name, static_cast<int64_t>(st.st_mtim.tv_sec), /*captured=*/false,
                         /*dropped=*/false, &dirs);
  }
}
