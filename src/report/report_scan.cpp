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

#include "platform/io.h"
#include "report/regular_file.h"
#include "retention/artifact_names.h"

namespace {

// More than any crashinfo file the daemon writes (a 256-byte reason and a counter).
constexpr size_t kMaxCrashinfoBytes = 1 << 20;

using dir_ptr = std::unique_ptr<DIR, int (*)(DIR*)>;

struct report_name {
  std::string stem;
  std::string subsystem;
  bool compressed = false;
};

std::string errno_text(int error) { return strerror(error); }

void fill_file(const std::string& path, const struct stat& st, artifact_file* file) {
  file->present = true;
  file->path = path;
  file->size = static_cast<uint64_t>(st.st_size);
  file->mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  file->mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
}

bool later(const artifact_file& a, const artifact_file& b) {
  if (a.mtime_sec != b.mtime_sec) return a.mtime_sec > b.mtime_sec;
  return a.mtime_nsec > b.mtime_nsec;
}

enum class read_result { ok, vanished, not_regular, failed };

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
  const size_t wanted = std::min(static_cast<size_t>(st->st_size), kMaxCrashinfoBytes);
  text->resize(wanted);
  size_t have = 0;
  // Up to the size seen by fstat: a file that grows meanwhile is read as it was.
  while (have < wanted) {
    ssize_t n = read_retrying(fd.get(), &(*text)[have], wanted - have);
    if (n < 0) {
      *error = errno;
      return read_result::failed;
    }
    if (n == 0) break;  // cut short meanwhile: what was there
    have += static_cast<size_t>(n);
  }
  text->resize(have);
  st->st_size = static_cast<off_t>(have);
  return read_result::ok;
}

struct scan_state {
  const scan_options& options;
  dump_listing* listing;
  std::unordered_map<std::string, size_t> by_stem;

  crash_report& report_for(const std::string& stem, const std::string& subsystem) {
    auto it = by_stem.find(stem);
    if (it != by_stem.end()) return listing->reports[it->second];
    by_stem.emplace(stem, listing->reports.size());
    listing->reports.emplace_back();
    crash_report& report = listing->reports.back();
    report.stem = stem;
    report.subsystem = subsystem;
    return report;
  }

  void other(const struct stat* st) {
    ++listing->other_entries;
    if (st != nullptr && S_ISREG(st->st_mode))
      listing->other_bytes += static_cast<uint64_t>(st->st_size);
  }

  bool wanted(const std::string& subsystem) const {
    return options.subsystem.empty() || options.subsystem == subsystem;
  }
};

bool scan_crashinfo_files(const std::string& dir, scan_state* state, std::string* error) {
  dir_ptr d(opendir(dir.c_str()), closedir);
  if (!d) {
    *error = "cannot open " + dir + ": " + errno_text(errno);
    return false;
  }
  const int dir_fd = dirfd(d.get());
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(d.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kCoredumpSubdir) continue;
    report_name parsed;
    if (name.compare(0, kCrashinfoPrefixLength, kCrashinfoPrefix) != 0 ||
        !parse_crashinfo_file_name(name, &parsed.stem, &parsed.subsystem)) {
      struct stat st;
      state->other(fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? &st : nullptr);
      continue;
    }
    if (!state->wanted(parsed.subsystem)) continue;
    struct stat st;
    std::string text;
    int read_error = 0;
    switch (read_entry(dir_fd, name, entry->d_type, &st, &text, &read_error)) {
      case read_result::vanished:
        continue;
      case read_result::not_regular:
        state->other(nullptr);
        continue;
      case read_result::failed:
        *error = "cannot read " + dir + "/" + name + ": " + errno_text(read_error);
        return false;
      case read_result::ok:
        break;
    }
    crash_report& report = state->report_for(parsed.stem, parsed.subsystem);
    // The daemon's own name wins over another extension of the same stem.
    if (report.crashinfo.present) {
      if (name != crashinfo_file_name(parsed.stem)) {
        state->other(&st);
        continue;
      }
      ++state->listing->other_entries;
      state->listing->other_bytes += report.crashinfo.size;
    }
    fill_file(dir + "/" + name, st, &report.crashinfo);
    report.content = parse_crashinfo(text);
    if (state->options.keep_text) report.crashinfo_text = std::move(text);
  }
  if (errno != 0) {
    *error = "cannot list " + dir + ": " + errno_text(errno);
    return false;
  }
  return true;
}

bool scan_coredump_files(const std::string& dir, scan_state* state, std::string* error) {
  const std::string coredumps = dir + "/" + kCoredumpSubdir;
  // Never through a symlink: a coredump entry that is not a directory is only counted.
  android::base::unique_fd fd(TEMP_FAILURE_RETRY(
      open(coredumps.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
  if (fd.get() < 0) {
    // A directory without coredumps (pulled without them, say) is still a dump directory.
    if (errno == ENOENT) return true;
    if (errno == ENOTDIR || errno == ELOOP) {
      struct stat st;
      state->other(lstat(coredumps.c_str(), &st) == 0 ? &st : nullptr);
      return true;
    }
    *error = "cannot open " + coredumps + ": " + errno_text(errno);
    return false;
  }
  dir_ptr d(fdopendir(fd.get()), closedir);
  if (!d) {
    *error = "cannot open " + coredumps + ": " + errno_text(errno);
    return false;
  }
  const int dir_fd = fd.release();  // the stream owns it now
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(d.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) state->other(nullptr);
      continue;
    }
    report_name parsed;
    if (!S_ISREG(st.st_mode) || !parse_coredump_file_name(name, &parsed.stem, &parsed.compressed)) {
      state->other(&st);
      continue;
    }
    // The subsystem by the crashinfo rule, which the stem has just passed.
    (void)parse_crashinfo_file_name(crashinfo_file_name(parsed.stem), nullptr, &parsed.subsystem);
    if (!state->wanted(parsed.subsystem)) continue;
    crash_report& report = state->report_for(parsed.stem, parsed.subsystem);
    artifact_file file;
    fill_file(coredumps + "/" + name, st, &file);
    file.compressed = parsed.compressed;
    // Both forms of one stem: the newer is the report's, the other is counted aside.
    if (report.coredump.present) {
      const artifact_file& kept_aside = later(file, report.coredump) ? report.coredump : file;
      ++state->listing->other_entries;
      state->listing->other_bytes += kept_aside.size;
      if (!later(file, report.coredump)) continue;
    }
    report.coredump = std::move(file);
  }
  if (errno != 0) {
    *error = "cannot list " + coredumps + ": " + errno_text(errno);
    return false;
  }
  return true;
}

}  // namespace

bool scan_dump_dir(const std::string& dir, const scan_options& options, dump_listing* listing,
                   std::string* error) {
  *listing = dump_listing();
  scan_state state{options, listing, {}};
  if (!scan_crashinfo_files(dir, &state, error)) return false;
  if (!scan_coredump_files(dir, &state, error)) return false;
  std::sort(listing->reports.begin(), listing->reports.end(), newer_report);
  return true;
}

report_state state_of(const crash_report& report) {
  if (!report.crashinfo.present) return report_state::no_crashinfo;
  if (!report.content.valid) return report_state::damaged;
  if (!report.coredump.present) return report_state::no_coredump;
  if (report.content.truncated) return report_state::truncated;
  return report_state::complete;
}

namespace {

// Each state's text for people and its key in the JSON documents, in the enum's order.
struct state_words {
  const char* name;
  const char* key;
};
constexpr state_words kStateWords[] = {
    {"complete", "complete"},       {"truncated", "truncated"}, {"no coredump", "no_coredump"},
    {"no crashinfo", "no_crashinfo"}, {"damaged", "damaged"},
};
static_assert(sizeof(kStateWords) / sizeof(kStateWords[0]) ==
                  static_cast<size_t>(report_state::damaged) + 1,
              "one entry per report state");

}  // namespace

const char* state_name(report_state state) {
  return kStateWords[static_cast<size_t>(state)].name;
}

const char* state_key(report_state state) {
  return kStateWords[static_cast<size_t>(state)].key;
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
  return a.stem < b.stem;
}
