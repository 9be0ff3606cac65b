#include "report/report_scan.h"

#include <android-base/unique_fd.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "report/regular_file.h"
#include "report/text_format.h"
#include "retention/artifact_names.h"

namespace {

// More than any crashinfo file the daemon writes (a 256-byte reason and a counter).
constexpr size_t kMaxCrashinfoBytes = 1 << 20;
constexpr char kCrashinfoExtension[] = ".txt";

using dir_ptr = std::unique_ptr<DIR, int (*)(DIR*)>;

std::string errno_text(int error) { return strerror(error); }

void fill_file(const struct stat& st, artifact_file* file) {
  file->present = true;
  file->size = static_cast<uint64_t>(st.st_size);
  file->mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  file->mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
}

bool later(const artifact_file& a, const artifact_file& b) {
  if (a.mtime_sec != b.mtime_sec) return a.mtime_sec > b.mtime_sec;
  return a.mtime_nsec > b.mtime_nsec;
}

// At most max bytes of text, cut before a UTF-8 sequence rather than inside one.
std::string cut_text(const std::string& text, size_t max, bool* cut) {
  if (text.size() <= max) return text;
  size_t at = max;
  for (size_t back = 0; back < 3 && at > 0 &&
                        (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
       ++back) {
    --at;
  }
  if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at = max;  // not UTF-8 anyway
  if (cut != nullptr) *cut = true;
  return text.substr(0, at);
}

enum class read_result { ok, vanished, not_regular, failed };

// Reads what fd holds, up to its size at fstat (st_size) and at most kMaxCrashinfoBytes: a file
// that grows meanwhile is read as it was, one cut short meanwhile as it is. False with errno set
// when a read fails.
bool read_crashinfo_bytes(int fd, const struct stat& st, std::string* text) {
  text->resize(std::min(static_cast<size_t>(st.st_size), kMaxCrashinfoBytes));
  size_t have = 0;
  while (have < text->size()) {
    const ssize_t n = read_retrying(fd, &(*text)[have], text->size() - have);
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text->resize(have);
  return true;
}

// Opens name in dir (of type d_type, as readdir gave it) and reads it whole when it is a regular
// file: never through a symlink, never blocking on a FIFO or a device. The size and time come
// from the descriptor that was read.
read_result read_entry(int dir_fd, const std::string& name, unsigned char d_type, struct stat* st,
                       std::string* text, int* error) {
  android::base::unique_fd fd;
  switch (open_regular_at(dir_fd, name, d_type, &fd, st)) {
    case regular_open::ok:
      break;
    case regular_open::vanished:
      return read_result::vanished;
    case regular_open::not_regular:
      return read_result::not_regular;
    case regular_open::failed:
      *error = errno;
      return read_result::failed;
  }
  if (!read_crashinfo_bytes(fd.get(), *st, text)) {
    *error = errno;
    return read_result::failed;
  }
  st->st_size = static_cast<off_t>(text->size());
  return read_result::ok;
}

// The record of a crashinfo file: its name's parts, its stat and what it says.
crash_report crashinfo_record(std::string stem, const std::string& name, uint32_t dir,
                              const struct stat& st, const std::string& text) {
  crash_report report;
  report.stem = std::move(stem);
  report.dir = dir;
  memcpy(report.crashinfo_extension, name.data() + name.size() - 4, 4);
  fill_file(st, &report.crashinfo);
  crashinfo_content content = parse_crashinfo(text);
  if (!content.valid) return report;
  report.valid = true;
  report.reason = cut_text(content.reason, kMaxReasonBytes, &report.reason_cut);
  report.has_count = content.has_count;
  report.count_text = cut_text(content.count_text, kMaxReasonBytes, nullptr);
  report.truncated = content.truncated;
  report.kept_bytes = content.kept_bytes;
  report.read_bytes = content.read_bytes;
  report.stopped = content.stopped;
  report.stopped_read = content.stopped_read;
  report.stopped_announced = content.stopped_announced;
  report.dropped = content.dropped;
  report.coredump_short = content.coredump_short;
  report.held_bytes = content.held_bytes;
  report.announced_bytes = content.announced_bytes;
  report.dropped_cause = cut_text(content.dropped_cause, kMaxReasonBytes, nullptr);
  return report;
}

bool canonical_crashinfo(const crash_report& report) {
  return memcmp(report.crashinfo_extension, kCrashinfoExtension, 4) == 0;
}

// The options' bounds on a stem.
bool wanted(const scan_options& options, const std::string& stem, const std::string& subsystem) {
  if (!options.subsystem.empty() && options.subsystem != subsystem) return false;
  if (options.since_stamp.empty() && options.until_stamp.empty()) return true;
  const std::string stamp = stem_stamp(stem);
  if (!stamp_has_digits(stamp)) return false;  // no time to compare
  if (!options.since_stamp.empty() && stamp < options.since_stamp) return false;
  if (!options.until_stamp.empty() && stamp > options.until_stamp) return false;
  return true;
}

struct other_count {
  uint64_t* entries;
  uint64_t* bytes;
  void add(const struct stat* st) const {
    ++*entries;
    if (st != nullptr && S_ISREG(st->st_mode)) *bytes += static_cast<uint64_t>(st->st_size);
  }
  void add_file(const artifact_file& file) const {
    ++*entries;
    *bytes += file.size;
  }
};

// Every crashinfo file of dir, as a record handed to take. Entries that are no report go to
// other. False with *error when the directory cannot be listed or a file cannot be read.
bool scan_crashinfo_files(DIR* d, const std::string& dir, uint32_t dir_index,
                          const scan_options& options, const other_count& other,
                          const std::function<bool(crash_report&&)>& take, std::string* error) {
  const int dir_fd = dirfd(d);
  std::string text;  // one buffer for every file
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(d);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kCoredumpSubdir) continue;
    std::string stem;
    std::string subsystem;
    if (name.compare(0, kCrashinfoPrefixLength, kCrashinfoPrefix) != 0 ||
        !parse_crashinfo_file_name(name, &stem, &subsystem)) {
      struct stat st;
      other.add(fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? &st : nullptr);
      continue;
    }
    if (!wanted(options, stem, subsystem)) continue;
    struct stat st;
    int read_error = 0;
    switch (read_entry(dir_fd, name, entry->d_type, &st, &text, &read_error)) {
      case read_result::vanished:
        continue;
      case read_result::not_regular:
        other.add(nullptr);
        continue;
      case read_result::failed:
        *error = "cannot read " + dir + "/" + name + ": " + errno_text(read_error);
        return false;
      case read_result::ok:
        break;
    }
    if (!take(crashinfo_record(std::move(stem), name, dir_index, st, text))) return true;
  }
  if (errno != 0) {
    *error = "cannot list " + dir + ": " + errno_text(errno);
    return false;
  }
  return true;
}

// The coredump directory as a stream, never through a symlink: an entry "coredump" that is no
// directory is only counted, and a missing one leaves *d empty. False with *error when it
// cannot be opened.
bool open_coredump_dir(const std::string& coredumps, const other_count& other, dir_ptr* d,
                       std::string* error) {
  android::base::unique_fd fd(TEMP_FAILURE_RETRY(
      open(coredumps.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
  if (fd.get() < 0) {
    // A directory without coredumps (pulled without them, say) is still a dump directory.
    if (errno == ENOENT) return true;
    if (errno == ENOTDIR || errno == ELOOP) {
      struct stat st;
      other.add(lstat(coredumps.c_str(), &st) == 0 ? &st : nullptr);
      return true;
    }
    *error = "cannot open " + coredumps + ": " + errno_text(errno);
    return false;
  }
  d->reset(fdopendir(fd.get()));
  if (!*d) {
    *error = "cannot open " + coredumps + ": " + errno_text(errno);
    return false;
  }
  const int owned_by_stream = fd.release();  // the stream owns it now
  (void)owned_by_stream;
  return true;
}

// Every coredump file of dir/coredump, with its stem, handed to take. A missing coredump
// directory is one without coredumps.
bool scan_coredump_files(const std::string& dir, const scan_options& options,
                         const other_count& other,
                         const std::function<bool(std::string&&, artifact_file&&)>& take,
                         std::string* error) {
  const std::string coredumps = dir + "/" + kCoredumpSubdir;
  dir_ptr d(nullptr, closedir);
  if (!open_coredump_dir(coredumps, other, &d, error)) return false;
  if (!d) return true;
  const int dir_fd = dirfd(d.get());
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(d.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) other.add(nullptr);
      continue;
    }
    std::string stem;
    bool compressed = false;
    if (!S_ISREG(st.st_mode) || !parse_coredump_file_name(name, &stem, &compressed)) {
      other.add(&st);
      continue;
    }
    if (!wanted(options, stem, stem.substr(0, stem.size() - kTimeStampLength))) continue;
    artifact_file file;
    fill_file(st, &file);
    file.compressed = compressed;
    if (!take(std::move(stem), std::move(file))) return true;
  }
  if (errno != 0) {
    *error = "cannot list " + coredumps + ": " + errno_text(errno);
    return false;
  }
  return true;
}

// Gives report the coredump file, or keeps the one it has when that is the newer of the two
// forms of one stem; the other is counted aside.
void attach_coredump(crash_report* report, artifact_file&& file, const other_count& other) {
  if (report->coredump.present) {
    const bool newer = later(file, report->coredump);
    other.add_file(newer ? report->coredump : file);
    if (!newer) return;
  }
  report->coredump = std::move(file);
}

// Of two crashinfo files of one stem, the daemon's own name first, then by extension.
bool stem_then_name_less(const crash_report& a, const crash_report& b) {
  const int by_stem = a.stem.compare(b.stem);
  if (by_stem != 0) return by_stem < 0;
  const bool a_own = canonical_crashinfo(a);
  if (a_own != canonical_crashinfo(b)) return a_own;
  return memcmp(a.crashinfo_extension, b.crashinfo_extension, 4) < 0;
}

// The regular file name in dir_fd, or !present.
artifact_file regular_file(int dir_fd, const std::string& name) {
  artifact_file file;
  struct stat st;
  if (dir_fd >= 0 && fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    fill_file(st, &file);
  }
  return file;
}

// A stem's key among those a stream listed with their crashinfo file: std::hash beside a 64-bit
// FNV-1a, 128 bits of two unrelated hashes, so a coredump that finds its stem's key there was
// listed. Its crashinfo file is not looked at again: the daemon replaces a file of the same
// second by unlinking it and creating it afresh, and a look in between would list it twice.
using stem_key = std::pair<size_t, uint64_t>;

stem_key key_of(const std::string& stem) {
  uint64_t fnv = 0xcbf29ce484222325;
  for (const unsigned char c : stem) fnv = (fnv ^ c) * 0x100000001b3;
  return {std::hash<std::string>{}(stem), fnv};
}

}  // namespace

bool scan_dump_dir(const std::string& dir, const scan_options& options, dump_listing* listing) {
  const uint32_t dir_index = static_cast<uint32_t>(listing->dirs.size());
  listing->dirs.emplace_back();
  dump_dir_scan& scan = listing->dirs.back();
  scan.dir = dir;
  std::deque<crash_report>& reports = listing->reports;
  const size_t base = reports.size();
  const other_count other{&scan.other_entries, &scan.other_bytes};
  const auto fail = [&](std::string message) {
    reports.resize(base);
    scan.error = std::move(message);
    scan.other_entries = scan.other_bytes = 0;
    return false;
  };

  std::string error;
  dir_ptr d(opendir(dir.c_str()), closedir);
  if (!d) return fail("cannot open " + dir + ": " + errno_text(errno));
  if (!scan_crashinfo_files(
          d.get(), dir, dir_index, options, other,
          [&](crash_report&& report) {
            reports.push_back(std::move(report));
            return true;
          },
          &error)) {
    return fail(error);
  }
  d.reset();

  // Each crashinfo record by the hash of its stem, to find each coredump's report. Of two
  // crashinfo files of one stem the daemon's own name wins over another extension (else the
  // lower extension), and the other is counted aside.
  const std::hash<std::string> hash;
  using stem_key = std::pair<size_t, size_t>;  // hash of the stem, position in reports
  std::vector<stem_key> by_stem;
  const auto index_stems = [&] {
    by_stem.clear();
    by_stem.reserve(reports.size() - base);
    for (size_t i = base; i < reports.size(); ++i) by_stem.emplace_back(hash(reports[i].stem), i);
    std::sort(by_stem.begin(), by_stem.end());
  };
  index_stems();
  bool dropped_any = false;
  for (size_t i = 0; i < by_stem.size(); ++i) {
    for (size_t j = i + 1; j < by_stem.size() && by_stem[j].first == by_stem[i].first; ++j) {
      crash_report& a = reports[by_stem[i].second];
      crash_report& b = reports[by_stem[j].second];
      if (a.stem.empty() || b.stem.empty() || a.stem != b.stem) continue;
      crash_report& loser = stem_then_name_less(a, b) ? b : a;
      other.add_file(loser.crashinfo);
      loser.stem.clear();  // taken out below
      dropped_any = true;
    }
  }
  if (dropped_any) {
    reports.erase(std::remove_if(reports.begin() + static_cast<std::ptrdiff_t>(base), reports.end(),
                                 [](const crash_report& r) { return r.stem.empty(); }),
                  reports.end());
    index_stems();
  }

  std::unordered_map<std::string, size_t> orphans;  // coredumps alone, by stem
  if (!scan_coredump_files(
          dir, options, other,
          [&](std::string&& stem, artifact_file&& file) {
            const size_t h = hash(stem);
            for (auto it = std::lower_bound(by_stem.begin(), by_stem.end(), stem_key{h, 0});
                 it != by_stem.end() && it->first == h; ++it) {
              if (reports[it->second].stem == stem) {
                attach_coredump(&reports[it->second], std::move(file), other);
                return true;
              }
            }
            const auto orphan = orphans.find(stem);
            if (orphan != orphans.end()) {
              attach_coredump(&reports[orphan->second], std::move(file), other);
              return true;
            }
            orphans.emplace(stem, reports.size());
            reports.emplace_back();
            reports.back().stem = std::move(stem);
            reports.back().dir = dir_index;
            reports.back().coredump = std::move(file);
            return true;
          },
          &error)) {
    return fail(error);
  }
  scan.ok = true;
  return true;
}

bool stream_dump_dir(const std::string& dir, uint32_t dir_index, const scan_options& options,
                     const std::function<bool(const crash_report&)>& emit, std::string* error) {
  dir_ptr d(opendir(dir.c_str()), closedir);
  if (!d) {
    *error = "cannot open " + dir + ": " + errno_text(errno);
    return false;
  }
  const int dir_fd = dirfd(d.get());
  const std::string coredumps = dir + "/" + kCoredumpSubdir;
  // Nothing of the other entries is shown by a stream; they are counted and let go.
  uint64_t ignored = 0;
  const other_count other{&ignored, &ignored};
  dir_ptr c(nullptr, closedir);
  if (!open_coredump_dir(coredumps, other, &c, error)) return false;
  const int coredump_fd = c ? dirfd(c.get()) : -1;
  const std::hash<std::string> hash;
  // Hashes of the names in dir/coredump, sorted: a crashinfo file's coredump is looked up only
  // under a name that is there (a lookup under a colliding hash just finds nothing).
  std::vector<size_t> coredump_names;
  for (struct dirent* entry; c && (entry = readdir(c.get())) != nullptr;) {
    coredump_names.push_back(hash(entry->d_name));
  }
  std::sort(coredump_names.begin(), coredump_names.end());
  const auto maybe_there = [&](const std::string& name) {
    return std::binary_search(coredump_names.begin(), coredump_names.end(), hash(name));
  };
  // Keys of the stems listed with their crashinfo file, sorted once that pass is over.
  std::vector<stem_key> listed;
  // Stems listed from a crashinfo file under another extension than the daemon's: one is listed
  // once even when files of it under several extensions are there.
  std::unordered_set<std::string> odd_stems;
  const std::string plain_prefix = kCoredumpPrefix;
  bool stopped = false;

  if (!scan_crashinfo_files(
          d.get(), dir, dir_index, options, other,
          [&](crash_report&& report) {
            if (!canonical_crashinfo(report)) {
              if (regular_file(dir_fd, crashinfo_file_name(report.stem)).present) return true;
              if (!odd_stems.insert(report.stem).second) return true;
            }
            const std::string name = plain_prefix + report.stem + kCoredumpExtension;
            const std::string zst_name = name + ".zst";
            if (maybe_there(name)) {
              artifact_file plain = regular_file(coredump_fd, name);
              if (plain.present) attach_coredump(&report, std::move(plain), other);
            }
            if (maybe_there(zst_name)) {
              artifact_file zst = regular_file(coredump_fd, zst_name);
              zst.compressed = true;
              if (zst.present) attach_coredump(&report, std::move(zst), other);
            }
            listed.push_back(key_of(report.stem));
            stopped = !emit(report);
            return !stopped;
          },
          error)) {
    return false;
  }
  if (stopped) return true;
  std::sort(listed.begin(), listed.end());

  if (!c) return true;
  rewinddir(c.get());
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(c.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    std::string stem;
    bool compressed = false;
    if (!parse_coredump_file_name(name, &stem, &compressed)) continue;
    if (!wanted(options, stem, stem.substr(0, stem.size() - kTimeStampLength))) continue;
    if (std::binary_search(listed.begin(), listed.end(), key_of(stem))) continue;  // listed already
    artifact_file file = regular_file(dirfd(c.get()), name);
    if (!file.present) continue;
    file.compressed = compressed;
    // Of both forms of one stem, the newer is listed, the plain one on a tie.
    const std::string plain = plain_prefix + stem + kCoredumpExtension;
    const artifact_file sibling = regular_file(dirfd(c.get()), compressed ? plain : plain + ".zst");
    if (sibling.present && (compressed ? !later(file, sibling) : later(sibling, file))) continue;
    crash_report report;
    report.stem = std::move(stem);
    report.dir = dir_index;
    report.coredump = std::move(file);
    if (!emit(report)) return true;
  }
  if (errno != 0) {
    *error = "cannot list " + coredumps + ": " + errno_text(errno);
    return false;
  }
  return true;
}

bool read_crashinfo_text(const std::string& dir, const std::string& path, std::string* text,
                         std::string* error) {
  android::base::unique_fd fd;
  struct stat st;
  if (!open_regular_file(dir, path, "cannot read", &fd, &st, error)) return false;
  if (!read_crashinfo_bytes(fd.get(), st, text)) {
    *error = "cannot read " + path + ": " + errno_text(errno);
    return false;
  }
  return true;
}

report_state state_of(const crash_report& report) {
  if (!report.crashinfo.present) return report_state::no_crashinfo;
  if (!report.valid) return report_state::damaged;
  // A dropped body leaves no coredump by design; a missing one is otherwise the news.
  if (report.dropped) return report_state::dropped;
  if (!report.coredump.present) return report_state::no_coredump;
  if (report.stopped) return report_state::stopped;
  if (report.truncated || report.coredump_short) return report_state::truncated;
  return report_state::complete;
}

namespace {

// Each state's text for people and its key in the JSON documents, in the enum's order.
struct state_words {
  const char* name;
  const char* key;
};
constexpr state_words kStateWords[] = {
    {"complete", "complete"},         {"truncated", "truncated"},     {"stopped", "stopped"},
    {"dropped", "dropped"},           {"no coredump", "no_coredump"}, {"no crashinfo", "no_crashinfo"},
    {"damaged", "damaged"},
};
static_assert(sizeof(kStateWords) / sizeof(kStateWords[0]) == kReportStates,
              "one entry per report state");

}  // namespace

const char* state_name(report_state state) {
  return kStateWords[static_cast<size_t>(state)].name;
}

const char* state_key(report_state state) {
  return kStateWords[static_cast<size_t>(state)].key;
}

std::string report_subsystem(const crash_report& report) {
  return report.stem.substr(0, report.stem.size() - kTimeStampLength);
}

std::string crashinfo_path_of(const std::string& dir, const crash_report& report) {
  return dir + "/" + kCrashinfoPrefix + report.stem +
         std::string(report.crashinfo_extension, sizeof(report.crashinfo_extension));
}

std::string coredump_path_of(const std::string& dir, const crash_report& report) {
  return dir + "/" + kCoredumpSubdir + "/" + kCoredumpPrefix + report.stem +
         (report.coredump.compressed ? kCompressedCoredumpExtension : kCoredumpExtension);
}

uint64_t report_bytes(const crash_report& report) {
  return (report.crashinfo.present ? report.crashinfo.size : 0) +
         (report.coredump.present ? report.coredump.size : 0);
}

bool newer_report(const crash_report& a, const crash_report& b) {
  // Stems end in the stamp, whose text sorts like the time it names.
  const int by_stamp = a.stem.compare(a.stem.size() - kTimeStampLength, kTimeStampLength, b.stem,
                                      b.stem.size() - kTimeStampLength, kTimeStampLength);
  if (by_stamp != 0) return by_stamp > 0;
  const artifact_file& a_latest =
      !a.crashinfo.present || (a.coredump.present && later(a.coredump, a.crashinfo)) ? a.coredump
                                                                                     : a.crashinfo;
  const artifact_file& b_latest =
      !b.crashinfo.present || (b.coredump.present && later(b.coredump, b.crashinfo)) ? b.coredump
                                                                                     : b.crashinfo;
  if (later(a_latest, b_latest)) return true;
  if (later(b_latest, a_latest)) return false;
  const int by_stem = a.stem.compare(b.stem);
  if (by_stem != 0) return by_stem < 0;
  return a.dir < b.dir;
}

namespace {

// What the newest-first order looks at first, small enough to sort many of.
struct order_key {
  uint64_t stamp = 0;  // YYYYMMDDhhmmss of a stamp made of digits
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint32_t dir = 0;
  uint32_t index = 0;
  bool digits = false;
};

order_key key_of(const crash_report& report, uint32_t index) {
  order_key key;
  key.index = index;
  key.dir = report.dir;
  const std::string stamp = stem_stamp(report.stem);
  key.digits = stamp_has_digits(stamp);
  if (key.digits) {
    for (const char c : stamp) {
      if (c >= '0' && c <= '9') key.stamp = key.stamp * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  const artifact_file& latest =
      !report.crashinfo.present ||
              (report.coredump.present && later(report.coredump, report.crashinfo))
          ? report.coredump
          : report.crashinfo;
  key.mtime_sec = latest.mtime_sec;
  key.mtime_nsec = latest.mtime_nsec;
  return key;
}

}  // namespace

void order_reports(dump_listing* listing, bool dir_first,
                   const std::function<bool(const crash_report&)>& keep) {
  std::vector<order_key> keys;
  for (size_t i = 0; i < listing->reports.size(); ++i) {
    if (keep(listing->reports[i])) keys.push_back(key_of(listing->reports[i], static_cast<uint32_t>(i)));
  }
  const std::deque<crash_report>& reports = listing->reports;
  std::sort(keys.begin(), keys.end(), [&](const order_key& a, const order_key& b) {
    if (dir_first && a.dir != b.dir) return a.dir < b.dir;
    // Stamps of digits in numbers sort as their text does; the rest of newer_report on a tie.
    if (a.digits && b.digits) {
      if (a.stamp != b.stamp) return a.stamp > b.stamp;
      if (a.mtime_sec != b.mtime_sec) return a.mtime_sec > b.mtime_sec;
      if (a.mtime_nsec != b.mtime_nsec) return a.mtime_nsec > b.mtime_nsec;
    }
    return newer_report(reports[a.index], reports[b.index]);
  });
  listing->order.clear();
  listing->order.reserve(keys.size());
  for (const order_key& key : keys) listing->order.push_back(key.index);
}
