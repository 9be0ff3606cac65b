#include "capture/dump_rate.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kMinute = 60 * 1000;

// One subsystem per case, so the process-wide window of one case never meets another's.
TEST(DumpRateTest, TheWindowSlidesOverTheLastHour) {
  const struct {
    const char* subsystem;
    std::vector<int64_t> stored;  // minutes
    int64_t now;                  // minutes
    size_t expected;
  } cases[] = {
      {"none", {}, 0, 0},
      {"fresh", {0, 1, 2}, 2, 3},
      {"edge", {0, 30}, 59, 2},
      {"one_left", {0, 30}, 60, 1},  // an hour old is out of the window
      {"all_left", {0, 30}, 90, 0},
      {"suspend", {0, 10, 20}, 24 * 60, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subsystem);
    for (int64_t minute : c.stored) note_dump_stored(c.subsystem, minute * kMinute);
    EXPECT_EQ(dumps_in_window(c.subsystem, c.now * kMinute), c.expected);
    EXPECT_EQ(dumps_in_window("other", c.now * kMinute), 0u);
  }
}

}  // namespace
