#include "retention/space_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <android-base/logging.h>

#include "platform/settings.h"
#include "platform/stop_signals.h"
#include "platform/text_escape.h"
#include "retention/artifact_dirs.h"
#include "retention/artifact_index.h"
#include "retention/artifact_names.h"
#include "retention/artifact_removal.h"
#include "retention/removal_order.h"

namespace {

struct space {
  uint64_t use = 0;        // bytes of the regular files in the dump directory and coredump/
  bool use_known = false;  // use is summed only when a limit or a removal record needs it
  uint64_t free = 0;       // bytes available to the daemon on the file system
  uint64_t size = 0;       // the file system's size
  uint64_t in_buffers = 0;  // of the coredump's written bytes, those not yet on the file system
};

struct orphan {
  int64_t mtime;
  std::string stem;
};

// What the guard knows during one capture (or the start-up check). The two directories are
// listed at most once; after that the use is the listing's total with what the copy added and
// what the guard removed.
struct room_ledger {
  std::string stem;          // the report being captured; empty at start-up
  bool listed = false;
  bool cut_short = false;    // a stop came due during the listing: the guard stands aside
  uint64_t listed_use = 0;
  uint64_t own_listed = 0;   // of it, the coredump file this capture writes
  uint64_t removed = 0;      // bytes of what the guard removed since the listing
  std::vector<orphan> orphans;  // not indexed, oldest first; the crashinfo file is looked for
  size_t next_orphan = 0;       // when its turn comes
};

room_ledger ledger;

using dir_ptr = std::unique_ptr<DIR, int (*)(DIR*)>;

// Adds the sizes of the regular files directly in the directory dir_fd, which it takes over,
// to *total; calls on_file for each. Nothing is followed. False when a stop came due first.
template <typename OnFile>
bool sum_files(android::base::unique_fd dir_fd, uint64_t* total, OnFile on_file) {
  if (dir_fd.get() < 0) return true;
  dir_ptr dir(fdopendir(dir_fd.get()), closedir);
  if (!dir) return true;
  const int owned_by_stream = dir_fd.release();  // closed with the stream
  (void)owned_by_stream;
  while (struct dirent* entry = readdir(dir.get())) {
    if (stop_due()) return false;
    struct stat st;
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    *total += static_cast<uint64_t>(st.st_size);
    on_file(entry->d_name, st);
  }
  return true;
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

// The name of the coredump file the capture of stem writes.
std::string own_coredump_name(const std::string& stem) {
  const std::string path =
      settings().compress_level != 0 ? compressed_coredump_path(stem) : coredump_path(stem);
  return path.substr(path.rfind('/') + 1);
}

// The one listing of the capture: the use, the capture's own coredump, and the coredump files
// the daemon wrote that no index record claims (the report being captured is never one).
void list_directories() {
  ledger.listed = true;
  const std::string own = ledger.stem.empty() ? std::string() : own_coredump_name(ledger.stem);
  std::unordered_set<std::string> indexed;
  bool indexed_known = false;
  uint64_t total = 0;
  const bool whole =
      sum_files(open_dump_dir(), &total, [](const char*, const struct stat&) {}) &&
      sum_files(open_coredump_dir(), &total, [&](const char* name, const struct stat& st) {
        if (!own.empty() && own == name) ledger.own_listed = static_cast<uint64_t>(st.st_size);
        std::string candidate;
        if (!parse_coredump_file_name(name, &candidate, nullptr)) return;
        if (candidate == ledger.stem) return;
        if (!indexed_known) indexed = indexed_stems(), indexed_known = true;
        if (indexed.count(candidate) != 0) return;
        ledger.orphans.push_back({static_cast<int64_t>(st.st_mtim.tv_sec), candidate});
      });
  if (!whole) {
    // A listing the stop cut short measures nothing, so nothing is removed on its account.
    ledger.cut_short = true;
    ledger.orphans.clear();
    return;
  }
  ledger.listed_use = total;
  std::stable_sort(ledger.orphans.begin(), ledger.orphans.end(),
                   [](const orphan& a, const orphan& b) { return a.mtime < b.mtime; });
}

// The use now: what the listing found, the capture's own file as it stands (written bytes,
// when the copy has begun), less what the guard removed. False when it cannot be known.
bool measure_use(space* s, const uint64_t* written) {
  if (s->use_known) return true;
  if (!ledger.listed) list_directories();
  if (ledger.cut_short) return false;
  uint64_t use = ledger.listed_use;
  if (written != nullptr) use = use - ledger.own_listed + *written;
  s->use = ledger.removed > use ? 0 : use - ledger.removed;
  s->use_known = true;
  return true;
}

// Free space always; use only under a use limit (a growing compressed dump is measured by what
// it has written).
bool measure(space* s, const uint64_t* written) {
  if (settings().max_use_bytes != 0 && !measure_use(s, written)) return false;
  struct statvfs vfs;
  if (statvfs(settings().dump_dir.c_str(), &vfs) != 0) {
    PLOG(ERROR) << "space guard: could not measure the file system of " << settings().dump_dir;
    return false;
  }
  s->free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // Bytes in the copy's buffers are the dump's already, but not yet taken from the free space.
  s->free = s->free > s->in_buffers ? s->free - s->in_buffers : 0;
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

// The two directories, opened once for the sizes and the removals of the reports one prune takes.
using measured_dirs = artifact_dir_fds;

// The bytes a report's files take: whichever coredump files exist and the crashinfo file.
uint64_t report_size(const measured_dirs& dirs, const std::string& stem) {
  return file_size(dirs.coredump.get(), coredump_path(stem)) +
         file_size(dirs.coredump.get(), compressed_coredump_path(stem)) +
         file_size(dirs.dump.get(), crashinfo_path(stem));
}

// Log text read by operators: what goes and why.
void remove_report(const measured_dirs& dirs, const std::string& stem, const char* what,
                   space* s) {
  const uint64_t size = report_size(dirs, stem);
  LOG(INFO) << "space guard: removing " << what << " " << escape_name(stem) << ", use: " << s->use
            << " bytes, free: " << s->free << " bytes";
  remove_artifacts(dirs, stem);
  s->use = size > s->use ? 0 : s->use - size;
  s->free += size;
  ledger.removed += size;
}

// Orphans first, oldest first, then reports in removal_order, until the need fits or a stop
// comes due. The records of the removed reports leave the index together at the end.
void make_fit(space* s, uint64_t need, const uint64_t* written) {
  if (fits(*s, need)) return;
  if (!measure_use(s, written)) return;  // for the removal records
  const measured_dirs dirs;
  for (; ledger.next_orphan < ledger.orphans.size(); ++ledger.next_orphan) {
    if (stop_due()) return;
    const orphan& o = ledger.orphans[ledger.next_orphan];
    if (exists(crashinfo_path(o.stem))) continue;
    remove_report(dirs, o.stem, "orphan coredump", s);
    if (fits(*s, need)) {
      ++ledger.next_orphan;
      return;
    }
  }
  std::unordered_map<std::string, std::vector<trvx_track>> gone;
  for (const removal_candidate& c : removal_order(ledger.stem)) {
    if (fits(*s, need) || stop_due()) break;
    gone[c.subsystem].push_back(c.track);
    remove_report(dirs, c.track.stem, "report", s);
  }
  for (const auto& [subsystem, tracks] : gone) erase_indexed(subsystem, tracks);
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

// Room for `announced` more bytes of the capture in hand; written is null before its coredump
// file exists.
uint64_t room_for(uint64_t announced, const uint64_t* written, uint64_t in_buffers) {
  if (ledger.cut_short) return kUnlimited;
  space s;
  s.in_buffers = in_buffers;
  // Without figures the guard cannot judge; it keeps the dump rather than lose it.
  if (!measure(&s, written)) return kUnlimited;
  // A corrupt header must not purge everything: no report can need more than the limits give.
  uint64_t cap = kUnlimited;
  if (settings().max_use_bytes != 0) cap = std::min(cap, settings().max_use_bytes);
  const uint64_t keep_free = settings().keep_free_bytes;
  if (keep_free != 0) cap = std::min(cap, s.size > keep_free ? s.size - keep_free : 0);
  const uint64_t incoming = std::min(announced, cap);
  const uint64_t need =
      incoming > kUnlimited - kCrashinfoReserve ? kUnlimited : incoming + kCrashinfoReserve;
  make_fit(&s, need, written);
  if (ledger.cut_short) return kUnlimited;
  return room_left(s, kCrashinfoReserve);
}

}  // namespace

bool space_guard_on() {
  return settings().max_use_bytes != 0 || settings().keep_free_bytes != 0;
}

void guard_at_startup() {
  if (!space_guard_on()) return;
  ledger = room_ledger();
  space s;
  if (!measure(&s, nullptr)) return;
  make_fit(&s, 0, nullptr);
}

uint64_t make_room(const std::string& stem, uint64_t announced) {
  if (!space_guard_on()) return kUnlimited;
  ledger = room_ledger();
  ledger.stem = stem;
  return room_for(announced, nullptr, 0);
}

uint64_t make_more_room(const std::string& stem, uint64_t announced, uint64_t written,
                        uint64_t in_buffers) {
  if (!space_guard_on()) return kUnlimited;
  if (ledger.stem != stem) {
    // Not the capture make_room began: start its figures afresh.
    ledger = room_ledger();
    ledger.stem = stem;
  }
  return room_for(announced, &written, in_buffers);
}
