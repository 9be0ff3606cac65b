#include "retention/artifact_removal.h"

#include <stdio.h>

#include <android-base/logging.h>

#include "retention/artifact_names.h"

void remove_artifacts(const std::string& stem) {
  const std::string coredump = coredump_path(stem);
  const std::string crashinfo = crashinfo_path(stem);
  // Each record comes before its attempt, so both show whether or not the files exist.
  LOG(VERBOSE) << "remove: " << coredump;
  (void)remove(coredump.c_str());
  LOG(VERBOSE) << "remove: " << crashinfo;
  (void)remove(crashinfo.c_str());
}
