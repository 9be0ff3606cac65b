#include "retention/artifact_removal.h"

#include <stdio.h>
#include <sys/stat.h>

#include <android-base/logging.h>

#include "retention/artifact_names.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void remove_logged(const std::string& path) {
  // Each record comes before its attempt, so it shows whether or not the file exists.
  LOG(VERBOSE) << "remove: " << path;
  (void)remove(path.c_str());
}

}  // namespace

void remove_artifacts(const std::string& stem) {
  const std::string coredump = coredump_path(stem);
  const std::string compressed = compressed_coredump_path(stem);
  const std::string crashinfo = crashinfo_path(stem);
  // The coredump goes first, in whichever form it was written; a report without one logs the
  // plain name.
  const bool has_compressed = exists(compressed);
  if (!has_compressed || exists(coredump)) remove_logged(coredump);
  if (has_compressed) remove_logged(compressed);
  remove_logged(crashinfo);
}
