#include "retention/space_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <android-base/logging.h>

#include "platform/settings.h"
#include "retention/artifact_dirs.h"
#include "retention/artifact_index.h"
#include "retention/artifact_names.h"
#include "retention/artifact_removal.h"

namespace {

struct space {
  uint64_t use = 0;        // bytes of the regular files in the dump directory and coredump/
  bool use_known = false;  // use is summed only when a limit or a removal record needs it
  uint64_t free = 0;       // bytes available to the daemon on the file system
  uint64_t size = 0;       // the file system's size
  unwritten_bytes pending;  // of the coredump being written
};

struct orphan {
  int64_t mtime;
  std::string stem;
  uint64_t size;
};

using dir_ptr = std::unique_ptr<DIR, int (*)(DIR*)>;

// Sums the sizes of the regular files directly in the directory dir_fd, which it takes over;
// calls on_file for each. Nothing is followed.
template <typename OnFile>
uint64_t sum_files(android::base::unique_fd dir_fd, OnFile on_file) {
  if (dir_fd.get() < 0) return 0;
  dir_ptr dir(fdopendir(dir_fd.get()), closedir);
  if (!dir) return 0;
  const int owned_by_stream = dir_fd.release();  // closed with the stream
  (void)owned_by_stream;
  uint64_t total = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    struct stat st;
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    total += static_cast<uint64_t>(st.st_size);
    on_file(entry->d_name, st);
  }
  return total;
}

// The size of the entry at path in the directory dir_fd: a regular file's, or a symlink's own,
// since a link is never followed.
uint64_t file_size(int dir_fd, const std::string& path) {
  struct stat st;
  const std::string name = path.substr(path.rfind('/') + 1);
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> indexed_stems() {
  std::set<std::string> stems;
  for (const auto& [subsystem, heap] : artifact_index) {
    trvx_track_heap copy = heap;
    for (; !copy.empty(); copy.pop()) stems.insert(copy.top().stem);
  }
  return stems;
}

// Coredump files the daemon wrote whose report has neither a crashinfo file nor an index
// record, oldest first; the report being captured (stem) is never one.
std::vector<orphan> find_orphans(const std::string& stem) {
  const std::set<std::string> indexed = indexed_stems();
  std::vector<orphan> orphans;
  (void)sum_files(open_coredump_dir(), [&](const char* name, const struct stat& st) {
    std::string candidate;
    if (!parse_coredump_file_name(name, &candidate, nullptr)) return;
    if (candidate == stem || indexed.count(candidate) != 0) return;
    if (exists(crashinfo_path(candidate))) return;
    orphans.push_back({static_cast<int64_t>(st.st_mtim.tv_sec), candidate,
                       static_cast<uint64_t>(st.st_size)});
  });
  std::sort(orphans.begin(), orphans.end(),
            [](const orphan& a, const orphan& b) { return a.mtime < b.mtime; });
  return orphans;
}

void measure_use(space* s) {
  if (s->use_known) return;
  auto ignore = [](const char*, const struct stat&) {};
  s->use = sum_files(open_dump_dir(), ignore) + sum_files(open_coredump_dir(), ignore);
  // The coredump being written counts as the bytes it took, held or on disk, not its size.
  s->use = s->use > s->pending.ahead ? s->use - s->pending.ahead : 0;
  s->use += s->pending.held;
  s->use_known = true;
}

// Free space always; use only under a use limit (it lists both directories, and a growing
// compressed dump is measured every stretch).
bool measure(space* s) {
  if (settings().max_use_bytes != 0) measure_use(s);
  struct statvfs vfs;
  if (statvfs(settings().dump_dir.c_str(), &vfs) != 0) {
    PLOG(ERROR) << "space guard: could not measure the file system of " << settings().dump_dir;
    return false;
  }
  s->free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  s->free = s->free > s->pending.held ? s->free - s->pending.held : 0;
  s->size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return true;
}

bool fits(const space& s, uint64_t need) {
  const uint64_t max_use = settings().max_use_bytes;
  const uint64_t keep_free = settings().keep_free_bytes;
  if (max_use != 0 && (s.use > max_use || max_use - s.use < need)) return false;
  if (keep_free != 0 && (s.free < keep_free || s.free - keep_free < need)) return false;
  return true;
}

// The bytes a report's files take: whichever coredump files exist and the crashinfo file.
uint64_t report_size(const std::string& stem) {
  const android::base::unique_fd dump_fd = open_dump_dir();
  const android::base::unique_fd coredump_fd = open_coredump_dir();
  return file_size(coredump_fd.get(), coredump_path(stem)) +
         file_size(coredump_fd.get(), compressed_coredump_path(stem)) +
         file_size(dump_fd.get(), crashinfo_path(stem));
}

// Log text read by operators: what goes and why.
void remove_report(const std::string& stem, const char* what, space* s) {
  const uint64_t size = report_size(stem);
  LOG(INFO) << "space guard: removing " << what << " " << stem << ", use: " << s->use
            << " bytes, free: " << s->free << " bytes";
  remove_artifacts(stem);
  s->use = size > s->use ? 0 : s->use - size;
  s->free += size;
}

// The oldest record, across subsystems, that may go. The newest report of every subsystem
// stays, and so does every record sharing its stem or the stem of the report being captured;
// a record that stays does not keep the ones behind it. A subsystem's first capture under
// keep_first goes last of its older reports.
struct removable {
  trvx_track_heap* heap = nullptr;
  trvx_track track;
};

removable oldest_removable(const std::string& stem) {
  removable best;
  for (auto& [subsystem, heap] : artifact_index) {
    if (heap.size() < 2) continue;
    std::vector<trvx_track> tracks;  // oldest first
    for (trvx_track_heap copy = heap; !copy.empty(); copy.pop()) tracks.push_back(copy.top());
    const int64_t newest = tracks.back().time;
    std::set<std::string> newest_stems;
    for (const trvx_track& t : tracks) {
      if (t.time == newest) newest_stems.insert(t.stem);
    }
    const trvx_track* pick = nullptr;
    const trvx_track* first = nullptr;
    for (const trvx_track& t : tracks) {
      if (t.time == newest) break;
      if (newest_stems.count(t.stem) != 0 || t.stem == stem) continue;
      if (is_kept_first(subsystem, t.stem)) {
        if (first == nullptr) first = &t;
        continue;
      }
      pick = &t;
      break;
    }
    if (pick == nullptr) pick = first;
    if (pick != nullptr && (best.heap == nullptr || pick->time < best.track.time)) {
      best = {&heap, *pick};
    }
  }
  return best;
}

// Takes one record out of its heap, wherever it sits.
void erase_track(trvx_track_heap* heap, const trvx_track& gone) {
  trvx_track_heap rest;
  bool erased = false;
  for (; !heap->empty(); heap->pop()) {
    const trvx_track& t = heap->top();
    if (!erased && t.time == gone.time && t.stem == gone.stem) {
      erased = true;
      continue;
    }
    rest.push(t);
  }
  *heap = std::move(rest);
}

void make_fit(space* s, uint64_t need, const std::string& stem) {
  if (fits(*s, need)) return;
  measure_use(s);  // for the removal records
  for (const orphan& o : find_orphans(stem)) {
    remove_report(o.stem, "orphan coredump", s);
    if (fits(*s, need)) return;
  }
  while (!fits(*s, need)) {
    const removable oldest = oldest_removable(stem);
    if (oldest.heap == nullptr) return;
    erase_track(oldest.heap, oldest.track);
    remove_report(oldest.track.stem, "report", s);
  }
}

uint64_t room_left(const space& s, uint64_t reserve) {
  uint64_t room = kUnlimited;
  if (settings().max_use_bytes != 0) {
    const uint64_t limit = settings().max_use_bytes > s.use ? settings().max_use_bytes - s.use : 0;
    room = std::min(room, limit > reserve ? limit - reserve : 0);
  }
  if (settings().keep_free_bytes != 0) {
    const uint64_t keep_free = settings().keep_free_bytes;
    const uint64_t limit = s.free > keep_free ? s.free - keep_free : 0;
    room = std::min(room, limit > reserve ? limit - reserve : 0);
  }
  return room;
}

}  // namespace

bool space_guard_on() {
  return settings().max_use_bytes != 0 || settings().keep_free_bytes != 0;
}

void guard_at_startup() {
  if (!space_guard_on()) return;
  space s;
  if (!measure(&s)) return;
  make_fit(&s, 0, std::string());
}

uint64_t make_room(const std::string& stem, uint64_t announced, unwritten_bytes pending) {
  if (!space_guard_on()) return kUnlimited;
  space s;
  s.pending = pending;
  // Without figures the guard cannot judge; it keeps the dump rather than lose it.
  if (!measure(&s)) return kUnlimited;
  // A corrupt header must not purge everything: no report can need more than the limits give.
  uint64_t cap = kUnlimited;
  if (settings().max_use_bytes != 0) cap = std::min(cap, settings().max_use_bytes);
  const uint64_t keep_free = settings().keep_free_bytes;
  if (keep_free != 0) cap = std::min(cap, s.size > keep_free ? s.size - keep_free : 0);
  const uint64_t incoming = std::min(announced, cap);
  const uint64_t need =
      incoming > kUnlimited - kCrashinfoReserve ? kUnlimited : incoming + kCrashinfoReserve;
  make_fit(&s, need, stem);
  return room_left(s, kCrashinfoReserve);
}
