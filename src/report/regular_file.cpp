/*
 * Opens files through directory descriptors and sorts each outcome into a regular_open value.
 * open_regular_file turns the result of open_regular_below into a message; open_regular_below
 * reaches the parent directory and hands the last component to open_regular_at, which checks the
 * type again on the opened descriptor. With failed, the cause travels in errno alone, so a caller
 * reads it before any other call can change it.
 */
#include "report/regular_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

regular_open failure(int error) {
  if (error == ENOENT) return regular_open::vanished;
  // A symlink (O_NOFOLLOW), a socket, or a component that is not a directory.
  if (error == ELOOP || error == ENXIO || error == ENOTDIR || error == EISDIR) {
    return regular_open::not_regular;
  }
  errno = error;
  return regular_open::failed;
}

}  // namespace

regular_open open_regular_at(int dir_fd, const std::string& name, unsigned char d_type,
                             android::base::unique_fd* fd, struct stat* st) {
  if (d_type == DT_UNKNOWN) {
    if (fstatat(dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
    if (!S_ISREG(st->st_mode)) return regular_open::not_regular;
  } else if (d_type != DT_REG) {
    return regular_open::not_regular;
  }
  // The entry can be replaced by a FIFO after the type check; without O_NONBLOCK this open would
  // then wait for a writer.
  fd->reset(TEMP_FAILURE_RETRY(
      openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
  if (fd->get() < 0) return failure(errno);
  if (fstat(fd->get(), st) != 0) {
    // Closing the descriptor can change errno, so the cause of the fstat failure is kept across
    // it.
    const int error = errno;
    fd->reset();
    errno = error;
    return regular_open::failed;
  }
  if (!S_ISREG(st->st_mode)) {
    fd->reset();
    return regular_open::not_regular;
  }
  return regular_open::ok;
}

regular_open open_regular_below(const std::string& dir, const std::string& path,
                                android::base::unique_fd* fd, struct stat* st) {
  std::string rest = path;
  android::base::unique_fd at;
  // With dir "/d", "/d/coredump/x" leaves rest as "coredump/x", while "/d2/x" fails the test for a
  // slash at index 2.
  if (path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
      path[dir.size()] == '/') {
    at.reset(TEMP_FAILURE_RETRY(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (at.get() < 0) return failure(errno);
    rest = path.substr(dir.size() + 1);
  } else {
    // Not below dir: only its last component is kept from being followed.
    const size_t slash = path.rfind('/');
    // The slash stays in parent, so "/x" is looked up in "/" and not in an empty path.
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    at.reset(TEMP_FAILURE_RETRY(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (at.get() < 0) return failure(errno);
    rest = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
    const std::string component = rest.substr(0, slash);
    rest.erase(0, slash + 1);
    if (component.empty() || component == ".") continue;
    // A ".." in last place never reaches this loop; open_regular_at refuses it as a directory.
    if (component == "..") return regular_open::not_regular;  // never out of dir
    android::base::unique_fd next(TEMP_FAILURE_RETRY(openat(
        at.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (next.get() < 0) return failure(errno);
    // The move closes the directory above, so the walk holds few descriptors however deep the path
    // is.
    at = std::move(next);
  }
  return open_regular_at(at.get(), rest, DT_UNKNOWN, fd, st);
}

bool open_regular_file(const std::string& dir, const std::string& path, const char* verb,
                       android::base::unique_fd* fd, struct stat* st, std::string* error) {
  const std::string what = std::string(verb) + " " + path + ": ";
  switch (open_regular_below(dir, path, fd, st)) {
    case regular_open::ok:
      return true;
    case regular_open::vanished:
      *error = what + strerror(ENOENT);
      return false;
    case regular_open::not_regular:
      *error = what + "not a regular file";
      return false;
    case regular_open::failed:
      *error = what + strerror(errno);
      return false;
  }
  return false;
}
