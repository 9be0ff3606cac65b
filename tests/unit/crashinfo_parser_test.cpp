/*
 * Pins how a crashinfo text is split back into its fields, by feeding parse_crashinfo literal
 * texts from tables and comparing the results. The expected values follow a split from the end:
 * recognised trailer lines come off the tail, the last crash_count line bounds the reason, and
 * what is not recognised stays in the text before it. The last test covers crash_count_number,
 * which turns the counter's raw text into a 64-bit number. The cases share no state, so their
 * order is free.
 */
#include "report/crashinfo_parser.h"

#include <gtest/gtest.h>

namespace {

TEST(CrashinfoParser, ReadsWhatTheWriterWrites) {
  const struct {
    const char* what;
    std::string text;
    // Needs only the whole reason token at the start: a text cut inside the reason still parses,
    // while "crash_rea" or an empty file does not.
    bool valid;
    // The line feed that ends the reason line is dropped, but one of the reason's own stays: "line
    // two\n\ncrash_count: 3" gives "line two\n".
    std::string reason;
    // The count token must begin a line. In "crash_reason: crash_count: 5" it stands mid-line, so
    // it remains reason text and no count is reported.
    bool has_count;
    // The final line feed is the writer's and one before it is the value's, so "crash_count:
    // 7\n\n" gives "7\n" while "crash_count: 12\n" gives "12".
    std::string count;
    // Set only by a well-formed kept line at the tail; the same line with more reason text after
    // it stays in the reason.
    bool truncated;
    uint64_t kept, read;
  } cases[] = {
      {"reason and counter", "crash_reason: Watchdog bite\ncrash_count: 7\n\n", true,
       "Watchdog bite", true, "7\n", false, 0, 0},
      {"multi-line reason", "crash_reason: line one\nline two\n\ncrash_count: 3\n\n", true,
       "line one\nline two\n", true, "3\n", false, 0, 0},
      {"the last count line wins", "crash_reason: a\ncrash_count: 1\nb\ncrash_count: 2\n\n", true,
       "a\ncrash_count: 1\nb", true, "2\n", false, 0, 0},
      {"no counter line", "crash_reason: Watchdog bite\n", true, "Watchdog bite", false, "", false,
       0, 0},
      {"counter without a line feed", "crash_reason: x\ncrash_count: 12\n", true, "x", true, "12",
       false, 0, 0},
      {"cut inside the reason line", "crash_reason: Watch", true, "Watch", false, "", false, 0, 0},
      {"kept after the counter",
       "crash_reason: x\ncrash_count: 7\n\ncoredump_kept: 1048576 of 4194304\n", true, "x", true,
       "7\n", true, 1048576, 4194304},
      {"kept without a counter", "crash_reason: x\ncoredump_kept: 0 of 10\n", true, "x", false, "",
       true, 0, 10},
      {"kept-like text inside the reason",
       "crash_reason: a\ncoredump_kept: 1 of 2\nb\ncrash_count: 7\n\n", true,
       "a\ncoredump_kept: 1 of 2\nb", true, "7\n", false, 0, 0},
      {"a malformed kept line is the counter's",
       "crash_reason: x\ncrash_count: 7\ncoredump_kept: 1 of\n", true, "x", true,
       "7\ncoredump_kept: 1 of", false, 0, 0},
      {"a reason that is a count token", "crash_reason: crash_count: 5\n", true, "crash_count: 5",
       false, "", false, 0, 0},
      {"empty file (power cut before the sync)", "", false, "", false, "", false, 0, 0},
      {"not a crashinfo file", "hello\n", false, "", false, "", false, 0, 0},
      {"token cut short", "crash_rea", false, "", false, "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const crashinfo_content got = parse_crashinfo(c.text);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.has_count, c.has_count);
    EXPECT_EQ(got.count_text, c.count);
    EXPECT_EQ(got.truncated, c.truncated);
    EXPECT_EQ(got.kept_bytes, c.kept);
    EXPECT_EQ(got.read_bytes, c.read);
  }
}

// The lines after the counter: any order, each once; a second one of a kind, or a malformed
// one, belongs to the text before it.
TEST(CrashinfoParser, LinesAfterTheCounter) {
  const struct {
    const char* what;
    std::string text;
    std::string count;
    // One flag for each kind of trailer line: coredump_kept, capture_stopped and coredump_dropped,
    // in that order.
    bool truncated, stopped, dropped;
    // The two pairs come from different lines: "coredump_kept: 10 of 20" fills kept and read,
    // "capture_stopped: 20 of 90" fills stopped_read and announced. An unrecognised line leaves
    // its pair at 0.
    uint64_t kept, read, stopped_read, announced;
  } cases[] = {
      {"the daemon's order",
       "crash_reason: x\ncrash_count: 7\n\ncoredump_kept: 10 of 20\ncapture_stopped: 20 of 90\n"
       "coredump_dropped: rate limit\n",
       "7\n", true, true, true, 10, 20, 20, 90},
      {"another order",
       "crash_reason: x\ncrash_count: 7\n\ncoredump_dropped: rate limit\ncapture_stopped: 5 of 6\n"
       "coredump_kept: 1 of 5\n",
       "7\n", true, true, true, 1, 5, 5, 6},
      {"stopped alone", "crash_reason: x\ncrash_count: 7\n\ncapture_stopped: 4096 of 209715200\n",
       "7\n", false, true, false, 0, 0, 4096, 209715200},
      {"dropped alone", "crash_reason: x\ncrash_count: 7\n\ncoredump_dropped: rate limit\n", "7\n",
       false, false, true, 0, 0, 0, 0},
      {"a line twice: the first is the counter's",
       "crash_reason: x\ncrash_count: 7\ncapture_stopped: 1 of 2\ncapture_stopped: 3 of 4\n",
       "7\ncapture_stopped: 1 of 2", false, true, false, 0, 0, 3, 4},
      {"a stopped line without its numbers",
       "crash_reason: x\ncrash_count: 7\ncapture_stopped: 1 of\n", "7\ncapture_stopped: 1 of",
       false, false, false, 0, 0, 0, 0},
      {"a dropped line without a cause", "crash_reason: x\ncrash_count: 7\ncoredump_dropped: \n",
       "7\ncoredump_dropped: ", false, false, false, 0, 0, 0, 0},
      {"the last line without its line feed",
       "crash_reason: x\ncrash_count: 7\ncoredump_dropped: rate limit",
       "7\ncoredump_dropped: rate limit", false, false, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const crashinfo_content got = parse_crashinfo(c.text);
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.reason, "x");
    // Text that was not accepted as a trailer must turn up here. With capture_stopped given twice,
    // the last line supplies 3 and 4, and the count text becomes "7\ncapture_stopped: 1 of 2".
    EXPECT_EQ(got.count_text, c.count);
    EXPECT_EQ(got.truncated, c.truncated);
    EXPECT_EQ(got.stopped, c.stopped);
    EXPECT_EQ(got.dropped, c.dropped);
    EXPECT_EQ(got.kept_bytes, c.kept);
    EXPECT_EQ(got.read_bytes, c.read);
    EXPECT_EQ(got.stopped_read, c.stopped_read);
    EXPECT_EQ(got.stopped_announced, c.announced);
    // The cause is the text after the token, without its line feed; it stays empty when the line
    // was not accepted.
    EXPECT_EQ(got.dropped_cause, c.dropped ? "rate limit" : "");
  }
}

TEST(CrashinfoParser, CoredumpShortLine) {
  const struct {
    const char* what;
    std::string text;
    // No has_count check is made here, so an empty string stands for the case without a counter
    // line.
    std::string count;
    bool is_short;
    uint64_t held, announced;
  } cases[] = {
      {"after the counter", "crash_reason: x\ncrash_count: 7\n\ncoredump_short: 917504 of 1048576\n",
       "7\n", true, 917504, 1048576},
      {"nothing held, no counter", "crash_reason: x\ncoredump_short: 0 of 10\n", "", true, 0, 10},
      {"without its numbers", "crash_reason: x\ncrash_count: 7\ncoredump_short: 5 of\n",
       "7\ncoredump_short: 5 of", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const crashinfo_content got = parse_crashinfo(c.text);
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.reason, "x");
    EXPECT_EQ(got.count_text, c.count);
    EXPECT_EQ(got.coredump_short, c.is_short);
    EXPECT_EQ(got.held_bytes, c.held);
    EXPECT_EQ(got.announced_bytes, c.announced);
    // A short line has the same "N of M" shape as a kept line but must not set the flag of that
    // one.
    EXPECT_FALSE(got.truncated);
  }
}

TEST(CrashinfoParser, CounterAsNumber) {
  uint64_t v = 0;
  EXPECT_TRUE(crash_count_number("7\n", &v));
  EXPECT_EQ(v, 7u);
  // Blanks around the digits are accepted, and this is 2^64 - 1, the largest value that fits; one
  // more is refused below.
  EXPECT_TRUE(crash_count_number(" 18446744073709551615 \n", &v));
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_FALSE(crash_count_number("18446744073709551616", &v));  // too large
  EXPECT_FALSE(crash_count_number("", &v));
  EXPECT_FALSE(crash_count_number("\n", &v));
  // strtoull would take a minus sign and wrap the value round to UINT64_MAX, so a sign has to be
  // refused separately.
  EXPECT_FALSE(crash_count_number("-1\n", &v));
  EXPECT_FALSE(crash_count_number("7 8\n", &v));
  // Decimal only: neither 16 nor the leading 0 may come back as the count.
  EXPECT_FALSE(crash_count_number("0x10", &v));
}

}  // namespace
