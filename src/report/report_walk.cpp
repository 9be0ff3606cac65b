/*
 * Steps through directory entries, opens the coredump subdirectory and turns a crashinfo file into
 * a crash_report. Outcomes are regular_open values, so that an entry gone meanwhile (vanished)
 * stays apart from a failure, whose cause is left in errno. A crashinfo file's bytes pass from a
 * descriptor and its stat through read_crashinfo_bytes into a text, and crashinfo_record joins
 * what parse_crashinfo finds there with the facts of the stat. read_crashinfo_text does the
 * opening and reading for a caller that has only a path.
 */
#include "report/report_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <android-base/unique_fd.h>

#include "platform/io.h"
#include "retention/artifact_names.h"

namespace {

// At most max bytes of text, cut before a UTF-8 sequence rather than inside one.
std::string cut_text(const std::string& text, size_t max, bool* cut) {
  // Leaves *cut untouched when nothing is cut, so the caller must have it false beforehand.
  if (text.size() <= max) return text;
  size_t at = max;
  // text[at] is the first byte dropped; while it is a continuation byte, the cut lies inside a
  // character and moves back. With max 4 and "abc" before a three-byte character, text[4] is a
  // continuation byte and text[3] the lead, so "abc" remains. Three steps suffice: a UTF-8
  // sequence has at most three continuation bytes.
  for (size_t back = 0; back < 3 && at > 0 &&
                        (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
       ++back) {
    --at;
  }
  if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at = max;  // not UTF-8 anyway
  if (cut != nullptr) *cut = true;
  return text.substr(0, at);
}

}  // namespace

bool next_entry(DIR* d, std::string* name, unsigned char* d_type) {
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before the call,
    // tells the two apart.
    errno = 0;
    const struct dirent* entry = readdir(d);
    if (entry == nullptr) return false;
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    *name = entry->d_name;
    *d_type = entry->d_type;
    return true;
  }
}

regular_open open_coredump_dir(const std::string& dir, dir_ptr* d, struct stat* st) {
  const std::string coredumps = dir + "/" + kCoredumpSubdir;
  android::base::unique_fd fd(TEMP_FAILURE_RETRY(
      open(coredumps.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
  if (fd.get() < 0) {
    if (errno == ENOENT) return regular_open::vanished;
    // O_DIRECTORY and O_NOFOLLOW refuse a plain file or a symlink with one of these two errors;
    // lstat then describes the entry itself, not a link's target.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (lstat(coredumps.c_str(), st) != 0) st->st_mode = 0;
      return regular_open::not_regular;
    }
    return regular_open::failed;
  }
  d->reset(fdopendir(fd.get()));
  if (!*d) return regular_open::failed;
  // Released only once fdopendir has succeeded: on failure fd still has to close the descriptor,
  // and afterwards two owners would close it twice.
  const int owned_by_stream = fd.release();  // the stream owns it now
  (void)owned_by_stream;
  return regular_open::ok;
}

regular_open examine_entry(int dir_fd, const std::string& name, struct stat* st) {
  if (fstatat(dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? regular_open::vanished : regular_open::failed;
  }
  return S_ISREG(st->st_mode) ? regular_open::ok : regular_open::not_regular;
}

bool read_crashinfo_bytes(int fd, const struct stat& st, std::string* text) {
  text->resize(std::min(static_cast<size_t>(st.st_size), kMaxCrashinfoBytes));
  size_t have = 0;
  // One read may return less than asked for. Zero bytes means the file is now shorter than st
  // says, and the resize below drops the part never filled.
  while (have < text->size()) {
    const ssize_t n = read_retrying(fd, &(*text)[have], text->size() - have);
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text->resize(have);
  return true;
}

artifact_file file_of(const struct stat& st, bool compressed) {
  artifact_file file;
  file.present = true;
  file.compressed = compressed;
  file.size = static_cast<uint64_t>(st.st_size);
  file.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  file.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return file;
}

crash_report crashinfo_record(std::string stem, const std::string& name, uint32_t dir,
                              const struct stat& st, const std::string& text) {
  crash_report report;
  report.stem = std::move(stem);
  report.dir = dir;
  // Takes the last four bytes of name, which must therefore have at least four.
  memcpy(report.crashinfo_extension, name.data() + name.size() - 4, 4);
  report.crashinfo = file_of(st, false);
  crashinfo_content content = parse_crashinfo(text);
  // A file that does not parse still gives a record with its stem, directory, size and time; valid
  // tells readers to leave the content fields alone.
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

bool read_crashinfo_text(const std::string& dir, const std::string& path, std::string* text,
                         uint64_t* size, std::string* error) {
  android::base::unique_fd fd;
  struct stat st;
  if (!open_regular_file(dir, path, "cannot read", &fd, &st, error)) return false;
  if (!read_crashinfo_bytes(fd.get(), st, text)) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}
