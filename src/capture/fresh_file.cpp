#include "capture/fresh_file.h"
#include "platform/text_escape.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android-base/logging.h>

namespace {

// Tries after the first one that found the name planted again.
constexpr int kCreateRetries = 3;

// Clears the name; false with errno set when something stays there.
bool clear_name(int dir_fd, const std::string& name, const std::string& path) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // Without AT_REMOVEDIR: a directory put there meanwhile stays and fails with EISDIR.
  if (unlinkat(dir_fd, name.c_str(), 0) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) {
    // Log text read by operators and tools: someone else planted an entry at this name.
    LOG(WARNING) << "removed a foreign entry: " << escape_name(path);
  }
  return true;
}

}  // namespace

int create_fresh_file(int dir_fd, const std::string& name, mode_t mode, const std::string& path) {
  for (int attempt = 0; attempt <= kCreateRetries; ++attempt) {
    if (!clear_name(dir_fd, name, path)) return -1;
    const int fd = TEMP_FAILURE_RETRY(
        openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}
