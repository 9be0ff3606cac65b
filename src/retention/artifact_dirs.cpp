/*
 * Opens the artifact directories close-on-exec and hands each descriptor to the caller, who owns
 * it.
 */
#include "retention/artifact_dirs.h"

#include <fcntl.h>

#include "platform/io.h"
#include "platform/settings.h"
#include "retention/artifact_names.h"

android::base::unique_fd open_dump_dir() {
  return android::base::unique_fd(
      open_retrying(settings().dump_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
}

android::base::unique_fd open_directory_nofollow(const char* path) {
  return android::base::unique_fd(
      open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
}

// O_NOFOLLOW covers only the last component, so a symlink at dump_dir itself is still followed
// here.
android::base::unique_fd open_coredump_dir() {
  return open_directory_nofollow(coredump_dir().c_str());
}
