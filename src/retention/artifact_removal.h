// Deleting the two artifact files of one crash report.
#pragma once

#include <string>

// Removes the coredump file, then the crashinfo file, of the stem; failures are ignored.
// The record and the attempt for the .bin name always come; a .bin.zst is removed (with its
// own record) when there is no .bin.
void remove_artifacts(const std::string& stem);
