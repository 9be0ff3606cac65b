#include "retention/artifact_removal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android-base/logging.h>

#include "retention/artifact_dirs.h"
#include "retention/artifact_names.h"
#include "platform/text_escape.h"

namespace {

// remove() of name in dir_fd, never following a symlink: an entry that is a link is removed
// itself, and a directory only when empty. A dir_fd of -1 (the directory could not be opened
// without following a link) removes nothing.
bool remove_entry(int dir_fd, const std::string& name) {
  if (dir_fd < 0) return false;
  if (unlinkat(dir_fd, name.c_str(), 0) == 0) return true;
  if (errno != EISDIR) return false;
  return unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Each record comes before its attempt, so it shows whether or not the file exists.
bool remove_logged(int dir_fd, const std::string& path) {
  LOG(VERBOSE) << "remove: " << escape_name(path);
  return remove_entry(dir_fd, base_name(path));
}

}  // namespace

void remove_artifacts(const std::string& stem) { remove_artifacts(artifact_dir_fds(), stem); }

void remove_artifacts(const artifact_dir_fds& dirs, const std::string& stem) {
  const std::string coredump = coredump_path(stem);
  const std::string crashinfo = crashinfo_path(stem);
  // Through descriptors of the two directories: a coredump/ that is a symlink is not followed.
  const android::base::unique_fd& dump_fd = dirs.dump;
  const android::base::unique_fd& coredump_fd = dirs.coredump;
  // The coredump goes first. A report written compressed has no .bin: only then is the
  // .bin.zst looked for, so an uncompressed directory costs no extra call.
  if (!remove_logged(coredump_fd.get(), coredump) && errno == ENOENT) {
    const std::string compressed = compressed_coredump_path(stem);
    struct stat st;
    if (fstatat(coredump_fd.get(), base_name(compressed).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      (void)remove_logged(coredump_fd.get(), compressed);
    }
  }
  (void)remove_logged(dump_fd.get(), crashinfo);
}
