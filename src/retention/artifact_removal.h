// Deleting the two artifact files of one crash report.
#pragma once

#include <string>

// Removes the coredump file (.bin, .bin.zst or both), then the crashinfo file, of the stem;
// failures are ignored.
void remove_artifacts(const std::string& stem);
