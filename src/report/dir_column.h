// The DIR column of `list` with several directories: cells that tell the directories apart in
// the room the row leaves.
#pragma once

#include <string>
#include <vector>

struct dir_column {
  std::vector<std::string> cells;  // one per directory, printable
  size_t width = 3;                // DIR
  // With cells that would still be equal: the directories numbered, and this line under the
  // table gives each number's path ("DIR 1: dev-a/trvxdump, 2: ...").
  std::string legend;
};

// The leading and trailing path parts that every directory shares are dropped; what is left is
// cut in the middle to at most room characters, its least being 4.
dir_column make_dir_column(const std::vector<std::string>& dirs, size_t room);
