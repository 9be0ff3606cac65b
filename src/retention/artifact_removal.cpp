#include "retention/artifact_removal.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <android-base/logging.h>

#include "retention/artifact_names.h"

namespace {

// Each record comes before its attempt, so it shows whether or not the file exists.
bool remove_logged(const std::string& path) {
  LOG(VERBOSE) << "remove: " << path;
  return remove(path.c_str()) == 0;
}

}  // namespace

void remove_artifacts(const std::string& stem) {
  const std::string coredump = coredump_path(stem);
  const std::string crashinfo = crashinfo_path(stem);
  // The coredump goes first. A report written compressed has no .bin: only then is the
  // .bin.zst looked for, so an uncompressed directory costs no extra call.
  if (!remove_logged(coredump) && errno == ENOENT) {
    const std::string compressed = compressed_coredump_path(stem);
    struct stat st;
    if (lstat(compressed.c_str(), &st) == 0) (void)remove_logged(compressed);
  }
  (void)remove_logged(crashinfo);
}
