/*
 * Checks the two parsers behind the report filters: parse_time_bound, which turns a date or an age
 * into a stamp of the form used in file names, and parse_state, which accepts a state by its name
 * or its key. Both return false for text they refuse.
 */
#include "report/report_filter.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace {

TEST(ReportFilter, TimeBounds) {
  // Stamps are in local time, so the zone is pinned for the expected strings to hold; tzset makes
  // the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t now = 1709647629;  // 2024-03-05 14:07:09 UTC
  const struct {
    const char* text;
    // Time parts left out count as zero, and an age is subtracted from now: "-5d" from 5 March
    // 2024 crosses the leap day and lands on 29 February.
    const char* stamp;  // nullptr: refused
  } cases[] = {
      {"2024-03-05", "_2024-03-05_00-00-00"},
      {"2024-03-05 14:07", "_2024-03-05_14-07-00"},
      {"2024-03-05 14:07:09", "_2024-03-05_14-07-09"},
      {"2024-02-29", "_2024-02-29_00-00-00"},  // a leap day
      {"2023-12-31 23:59:59", "_2023-12-31_23-59-59"},
      {"-0s", "_2024-03-05_14-07-09"},
      {"-9s", "_2024-03-05_14-07-00"},
      {"-7m", "_2024-03-05_14-00-09"},
      {"-14h", "_2024-03-05_00-07-09"},
      {"-5d", "_2024-02-29_14-07-09"},
      {"2023-02-29", nullptr},
      {"2024-13-01", nullptr},
      {"2024-00-10", nullptr},
      {"2024-03-32", nullptr},
      {"2024-03-05 24:00", nullptr},
      {"2024-03-05 12:60", nullptr},
      {"2024-03-05 12:00:60", nullptr},
      {"2024-3-5", nullptr},
      {"2024-03-05T14:07:09", nullptr},
      {"2024-03-05 14", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
      {"-5", nullptr},
      {"-d", nullptr},
      {"-5w", nullptr},
      {"-1.5h", nullptr},
      {"--5d", nullptr},
      {"-99999999999999999999d", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A value no row expects, so an accepted text that wrote no stamp would be caught.
    std::string stamp = "unchanged";
    EXPECT_EQ(parse_time_bound(c.text, now, &stamp), c.stamp != nullptr);
    if (c.stamp != nullptr) {
      EXPECT_EQ(stamp, c.stamp);
    }
  }
}

TEST(ReportFilter, StatesByEitherSpelling) {
  for (size_t i = 0; i < kReportStates; ++i) {
    const auto s = static_cast<report_state>(i);
    // Reset before each parse, so a call that returns true without storing a state is noticed for
    // all states but damaged itself.
    report_state got = report_state::damaged;
    EXPECT_TRUE(parse_state(state_name(s), &got) && got == s) << state_name(s);
    got = report_state::damaged;
    EXPECT_TRUE(parse_state(state_key(s), &got) && got == s) << state_key(s);
  }
  report_state got;
  EXPECT_FALSE(parse_state("Complete", &got));
  EXPECT_FALSE(parse_state("no-coredump", &got));
  EXPECT_FALSE(parse_state("", &got));
  EXPECT_EQ(state_choices(),
            "complete, truncated, stopped, dropped, no coredump, no crashinfo or damaged");
}

}  // namespace
