/*
 * Checks how filter text becomes values: time bounds become instants, and state spellings become
 * states. Dates are read in the process's local zone, so the time cases set TZ and call tzset
 * before parsing. They also pass a fixed current time, which keeps relative bounds independent of
 * the real clock.
 */
#include "report/report_filter.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "report/text_format.h"

namespace {

TEST(ReportFilter, TimeBounds) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Relative cases count back from here: "-5d" takes off 5 * 86400 seconds and lands on 29
  // February, because 2024 is a leap year.
  const time_t now = 1709647629;  // 2024-03-05 14:07:09 UTC
  const struct {
    const char* text;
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
    int64_t instant = -1;
    EXPECT_EQ(parse_time_bound(c.text, now, true, &instant), c.stamp != nullptr);
    if (c.stamp != nullptr) {
      int64_t first = 0;
      int64_t last = 0;
      // The stamp is converted in the same zone as the text, and its first instant is the one a
      // since bound must give.
      ASSERT_TRUE(stamp_instants(c.stamp, &first, &last));
      EXPECT_EQ(instant, first);
    }
  }
}

// A bound is an instant: far back, before 1970 and at the changes of the clocks.
TEST(ReportFilter, BoundsAreInstants) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const time_t now = 1729991400;  // 2024-10-27 01:10:00 UTC, 02:10 CET, the second pass
  // The clocks go back at 01:00 UTC, so 02:30 is first 00:30 UTC and then 01:30 UTC. A since bound
  // takes the earlier and an until bound the later, so neither cuts off reports from the repeated
  // hour. 03:30 happens once, and both agree.
  const struct {
    const char* text;
    bool since;
    int64_t instant;
  } cases[] = {
      {"-400000d", true, 1729991400 - 400000LL * 86400},  // the year 929
      {"1969-12-31 23:00", true, -7200},
      {"0001-01-01", true, -62135596800 - 3208},  // local mean time before zones
      // 02:30 of the night the clocks go back is two instants, an hour apart.
      {"2024-10-27 02:30", true, 1729989000},
      {"2024-10-27 02:30", false, 1729992600},
      {"2024-10-27 03:30", true, 1729996200},
      {"2024-10-27 03:30", false, 1729996200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.since ? " since" : " until"));
    int64_t instant = 0;
    ASSERT_TRUE(parse_time_bound(c.text, now, c.since, &instant));
    EXPECT_EQ(instant, c.instant);
  }
  // The zone is process-wide; tests run later in this process would otherwise inherit Berlin.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(ReportFilter, StatesByEitherSpelling) {
  for (size_t i = 0; i < kReportStates; ++i) {
    const auto s = static_cast<report_state>(i);
    report_state got = report_state::damaged;
    EXPECT_TRUE(parse_state(state_name(s), &got) && got == s) << state_name(s);
    // Reset so that the second spelling cannot pass on the result left by the first.
    got = report_state::damaged;
    EXPECT_TRUE(parse_state(state_key(s), &got) && got == s) << state_key(s);
  }
  report_state got;
  // Matching is case-sensitive, and a hyphen does not stand in for the space of "no coredump".
  EXPECT_FALSE(parse_state("Complete", &got));
  EXPECT_FALSE(parse_state("no-coredump", &got));
  EXPECT_FALSE(parse_state("", &got));
  EXPECT_EQ(state_choices(),
            "complete, truncated, stopped, dropped, no coredump, no crashinfo or damaged");
}

}  // namespace
