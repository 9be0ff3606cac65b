#include "report/dir_column.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(DirColumn, CellsTellDirectoriesApart) {
  const struct {
    std::vector<std::string> dirs;
    size_t room;
    std::vector<std::string> cells;
    const char* legend;
  } cases[] = {
      // The parts every path shares, in front and behind, are left out.
      {{"/tmp/pull/dev-a/trvxdump", "/tmp/pull/dev-b/trvxdump"}, 20, {"dev-a", "dev-b"}, ""},
      {{"dev-a", "dev-b"}, 20, {"dev-a", "dev-b"}, ""},
      {{"a/x/trvxdump", "b/trvxdump/"}, 20, {"a/x", "b"}, ""},
      {{"/d/dumps", "/d/dumps/old"}, 20, {"dumps", "dumps/old"}, ""},
      // What is left is cut in the middle.
      {{"rack-07-device-a", "rack-07-device-b"}, 7, {"rac~e-a", "rac~e-b"}, ""},
      // The cut leaves them alike: numbered, with a legend.
      {{"long-a-same", "long-b-same"}, 4, {"1", "2"}, "DIR 1: long-a-same, 2: long-b-same"},
      // Control characters print as '?'.
      {{"p/a\x1b", "p/b"}, 20, {"a?", "b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirs[0] + " " + c.dirs[1]);
    const dir_column column = make_dir_column(c.dirs, c.room);
    EXPECT_EQ(column.cells, c.cells);
    EXPECT_EQ(column.legend, c.legend);
    for (const std::string& cell : column.cells) EXPECT_LE(cell.size(), column.width);
  }
}

}  // namespace
