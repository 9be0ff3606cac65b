#include "report/report_scan.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "report/report_walk.h"
#include "retention/artifact_names.h"

namespace {

constexpr char kCrashinfoExtension[] = ".txt";

// A stem's key among those handed over with their crashinfo file: std::hash beside a 64-bit
// FNV-1a, two unrelated hashes, so a coredump that finds its stem's key there was handed over.
// Its crashinfo file is not looked at again: the daemon replaces a file of the same second by
// unlinking it and creating it afresh, and a look in between would hand it over twice. The low
// two bits of fnv say which coredump forms that report has accounted for.
struct stem_key {
  uint64_t hash;
  uint64_t fnv;
};
constexpr uint64_t kPlainForm = 1;
constexpr uint64_t kCompressedForm = 2;
constexpr uint64_t kForms = kPlainForm | kCompressedForm;

stem_key key_of(const std::string& stem, uint64_t forms) {
  uint64_t fnv = 0xcbf29ce484222325;
  for (const unsigned char c : stem) fnv = (fnv ^ c) * 0x100000001b3;
  return {std::hash<std::string>{}(stem), (fnv & ~kForms) | forms};
}

bool key_less(const stem_key& a, const stem_key& b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  return (a.fnv & ~kForms) < (b.fnv & ~kForms);
}

struct walk {
  const std::string& dir;
  uint32_t index;
  const scan_options& options;
  const std::function<bool(const crash_report&)>& emit;
  const std::function<void(const std::string&)>& warn;
  dump_dir_scan* scan;
  int dir_fd = -1;
  int coredump_fd = -1;
  // Hashes of the names in dir/coredump, sorted: a crashinfo file's coredump is looked up only
  // under a name that is there (a lookup under a colliding hash just finds nothing).
  std::vector<size_t> coredump_names;
  std::vector<stem_key> listed;  // sorted once the crashinfo files are done
  std::string text;              // one buffer for every crashinfo file
  bool stopped = false;
};

void count_other(walk* w, const struct stat* st) {
  ++w->scan->other_entries;
  if (st != nullptr && S_ISREG(st->st_mode)) w->scan->other_bytes += static_cast<uint64_t>(st->st_size);
}

void warn_of(walk* w, const char* verb, const std::string& path, int error) {
  ++w->scan->unreadable;
  w->warn(std::string(verb) + " " + path + ": " + strerror(error));
}

std::string coredump_name(const std::string& stem, bool compressed) {
  return kCoredumpPrefix + stem + (compressed ? kCompressedCoredumpExtension : kCoredumpExtension);
}

// The coredump files of report's stem: the newer of the two forms (the plain one on a tie),
// the other counted aside. Returns the forms accounted for.
uint64_t attach_coredumps(walk* w, crash_report* report) {
  uint64_t forms = 0;
  struct stat found[2];
  bool have[2] = {false, false};
  for (const bool compressed : {false, true}) {
    const std::string name = coredump_name(report->stem, compressed);
    if (w->coredump_fd < 0 ||
        !std::binary_search(w->coredump_names.begin(), w->coredump_names.end(),
                            std::hash<std::string>{}(name))) {
      continue;
    }
    // One that vanished or is no regular file is left to the coredump directory's walk.
    const regular_open seen = examine_entry(w->coredump_fd, name, &found[compressed]);
    if (seen == regular_open::failed) {
      warn_of(w, "cannot examine", w->dir + "/" + kCoredumpSubdir + "/" + name, errno);
    }
    have[compressed] = seen == regular_open::ok;
    if (seen == regular_open::ok || seen == regular_open::failed) {
      forms |= compressed ? kCompressedForm : kPlainForm;
    }
  }
  if (have[0] || have[1]) {
    const bool compressed = have[1] && (!have[0] || later(file_of(found[1], true), file_of(found[0], false)));
    report->coredump = file_of(found[compressed], compressed);
    if (have[0] && have[1]) count_other(w, &found[!compressed]);
  }
  return forms;
}

enum class taken { report, not_regular, gone };
// The crashinfo file name of stem, read and handed over with its coredump.
taken take_crashinfo(walk* w, const std::string& name, unsigned char d_type, std::string stem) {
  android::base::unique_fd fd;
  struct stat st;
  int error = 0;
  switch (open_regular_at(w->dir_fd, name, d_type, &fd, &st)) {
    case regular_open::vanished:
      return taken::gone;
    case regular_open::not_regular:
      count_other(w, nullptr);
      return taken::not_regular;
    case regular_open::failed:
      error = errno;
      break;
    case regular_open::ok:
      if (!read_crashinfo_bytes(fd.get(), st, &w->text)) error = errno;
      break;
  }
  if (error != 0) {
    // Its coredump is not a report of its own either.
    warn_of(w, "cannot read", w->dir + "/" + name, error);
    w->listed.push_back(key_of(stem, kForms));
    return taken::report;
  }
  crash_report report = crashinfo_record(std::move(stem), name, w->index, st, w->text);
  const uint64_t forms = attach_coredumps(w, &report);
  w->listed.push_back(key_of(report.stem, forms));
  w->stopped = !w->emit(report);
  return taken::report;
}

// Crashinfo files under another extension than the daemon's: a stem that has the daemon's own
// file is that one's; else its lowest extension is the report. The others are counted aside.
void take_odd_crashinfo(walk* w, std::vector<std::string>* names) {
  std::sort(names->begin(), names->end());
  for (size_t i = 0; i < names->size() && !w->stopped;) {
    const std::string stem_of = (*names)[i].substr(0, (*names)[i].size() - 4);
    size_t end = i;
    while (end < names->size() && (*names)[end].compare(0, stem_of.size(), stem_of) == 0 &&
           (*names)[end].size() == stem_of.size() + 4) {
      ++end;
    }
    std::string stem;
    (void)parse_crashinfo_file_name((*names)[i], &stem, nullptr);
    struct stat st;
    bool done = examine_entry(w->dir_fd, crashinfo_file_name(stem), &st) == regular_open::ok;
    for (; i < end && !w->stopped; ++i) {
      const std::string& name = (*names)[i];
      if (done) {
        const regular_open seen = examine_entry(w->dir_fd, name, &st);
        if (seen != regular_open::vanished) count_other(w, seen == regular_open::failed ? nullptr : &st);
        continue;
      }
      done = take_crashinfo(w, name, DT_UNKNOWN, stem) == taken::report;
    }
    i = end;
  }
}

// Every crashinfo file of dir, with the entries that are no report counted aside. False with
// errno when the directory cannot be listed.
bool walk_crashinfo_files(walk* w, DIR* d) {
  std::vector<std::string> odd;
  std::string name;
  unsigned char d_type = DT_UNKNOWN;
  while (!w->stopped && next_entry(d, &name, &d_type)) {
    if (name == kCoredumpSubdir) continue;  // looked at as the coredump directory
    std::string stem;
    std::string subsystem;
    if (name.compare(0, kCrashinfoPrefixLength, kCrashinfoPrefix) != 0 ||
        !parse_crashinfo_file_name(name, &stem, &subsystem)) {
      struct stat st;
      count_other(w, fstatat(w->dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? &st : nullptr);
      continue;
    }
    if (!wanted(w->options, stem, subsystem)) continue;
    if (name.compare(name.size() - 4, 4, kCrashinfoExtension) != 0) {
      odd.push_back(std::move(name));
      continue;
    }
    (void)take_crashinfo(w, name, d_type, std::move(stem));
  }
  if (w->stopped) return true;
  if (errno != 0) return false;
  take_odd_crashinfo(w, &odd);
  return true;
}

// The forms of stem's report accounted for, or -1 when no report of it was handed over.
int listed_forms(const walk& w, const std::string& stem) {
  const stem_key key = key_of(stem, 0);
  const auto it = std::lower_bound(w.listed.begin(), w.listed.end(), key, key_less);
  if (it == w.listed.end() || key_less(key, *it)) return -1;
  return static_cast<int>(it->fnv & kForms);
}

// The coredumps of dir/coredump without a crashinfo file, each a report. False with errno
// when the directory cannot be listed.
bool walk_orphan_coredumps(walk* w, DIR* c) {
  rewinddir(c);
  std::string name;
  unsigned char d_type = DT_UNKNOWN;
  while (!w->stopped && next_entry(c, &name, &d_type)) {
    std::string stem;
    bool compressed = false;
    const bool parsed = parse_coredump_file_name(name, &stem, &compressed);
    const bool want = parsed && wanted(w->options, stem, stem.substr(0, stem.size() - kTimeStampLength));
    const int forms = want ? listed_forms(*w, stem) : -1;
    if (forms >= 0 && (forms & (compressed ? kCompressedForm : kPlainForm)) != 0) continue;
    struct stat st;
    switch (examine_entry(w->coredump_fd, name, &st)) {
      case regular_open::vanished:
        continue;
      case regular_open::failed:
        if (want) {
          warn_of(w, "cannot examine", w->dir + "/" + kCoredumpSubdir + "/" + name, errno);
        } else {
          count_other(w, nullptr);
        }
        continue;
      case regular_open::not_regular:
        count_other(w, &st);
        continue;
      case regular_open::ok:
        break;
    }
    if (!parsed) {
      count_other(w, &st);
      continue;
    }
    if (!want || forms >= 0) continue;  // a coredump replaced meanwhile is its report's
    // Of both forms of one stem, the newer is the report, the plain one on a tie.
    crash_report report;
    report.coredump = file_of(st, compressed);
    struct stat sibling_st;
    if (examine_entry(w->coredump_fd, coredump_name(stem, !compressed), &sibling_st) ==
        regular_open::ok) {
      const artifact_file sibling = file_of(sibling_st, !compressed);
      if (compressed ? !later(report.coredump, sibling) : later(sibling, report.coredump)) continue;
      count_other(w, &sibling_st);
    }
    report.stem = std::move(stem);
    report.dir = w->index;
    w->stopped = !w->emit(report);
  }
  return w->stopped || errno == 0;
}

}  // namespace

bool scan_dump_dir(const std::string& dir, uint32_t dir_index, const scan_options& options,
                   const std::function<bool(const crash_report&)>& emit,
                   const std::function<void(const std::string&)>& warn, dump_dir_scan* scan) {
  scan->dir = dir;
  const auto fail = [&](const std::string& what) {
    scan->error = what + ": " + strerror(errno);
    return false;
  };
  dir_ptr d(opendir(dir.c_str()), closedir);
  if (!d) return fail("cannot open " + dir);
  walk w{dir, dir_index, options, emit, warn, scan, -1, -1, {}, {}, {}, false};
  w.dir_fd = dirfd(d.get());
  dir_ptr c(nullptr, closedir);
  struct stat st;
  switch (open_coredump_dir(dir, &c, &st)) {
    case regular_open::ok:
      w.coredump_fd = dirfd(c.get());
      break;
    case regular_open::vanished:
      break;
    case regular_open::not_regular:
      count_other(&w, st.st_mode == 0 ? nullptr : &st);
      break;
    case regular_open::failed:
      return fail("cannot open " + dir + "/" + kCoredumpSubdir);
  }
  std::string name;
  unsigned char d_type = DT_UNKNOWN;
  while (c && next_entry(c.get(), &name, &d_type)) {
    w.coredump_names.push_back(std::hash<std::string>{}(name));
  }
  if (c && errno != 0) return fail("cannot list " + dir + "/" + kCoredumpSubdir);
  std::sort(w.coredump_names.begin(), w.coredump_names.end());

  if (!walk_crashinfo_files(&w, d.get())) return fail("cannot list " + dir);
  scan->ok = true;
  if (w.stopped || !c) return true;
  std::vector<size_t>().swap(w.coredump_names);
  std::sort(w.listed.begin(), w.listed.end(), key_less);
  if (!walk_orphan_coredumps(&w, c.get())) {
    scan->ok = false;
    return fail("cannot list " + dir + "/" + kCoredumpSubdir);
  }
  return true;
}
