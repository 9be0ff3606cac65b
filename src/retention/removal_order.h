// The order in which the space guard removes indexed reports, worked out once per prune.
#pragma once

#include <string>
#include <vector>

#include "retention/artifact_index.h"

struct removal_candidate {
  std::string subsystem;
  trvx_track track;
};

// Every record that may go, in the order the guard takes them: always the oldest of what the
// subsystems offer next, the first subsystem in the index's order on a tie. The newest report
// of every subsystem stays, and so does every record sharing its stem or the stem of the report
// being captured; a record that stays does not keep the ones behind it. A subsystem's first
// capture under keep_first comes last of its older reports. O(n log n) in the records indexed.
std::vector<removal_candidate> removal_order(const std::string& stem);
