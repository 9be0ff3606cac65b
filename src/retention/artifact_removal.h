// Deleting the two artifact files of one crash report.
#pragma once

#include <string>

#include "retention/artifact_dirs.h"

// Removes the coredump file, then the crashinfo file, of the stem; failures are ignored.
// The record and the attempt for the .bin name always come; a .bin.zst is removed (with its
// own record) when there is no .bin. Opens the two directories for this one removal.
void remove_artifacts(const std::string& stem);

// The same through directories the caller opened once for all the removals of one prune.
void remove_artifacts(const artifact_dir_fds& dirs, const std::string& stem);
