/*
 * Pins down the text helpers behind report output: sizes, stamps, width-limited strings and UTF-8
 * repair. Widths are counted in characters rather than bytes, and the cutting helpers mark a cut
 * with a tilde that itself uses up one column.
 */
#include "report/text_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace {

// The unit is chosen before rounding: 1048575 bytes is still below 1 MiB, so it shows as 1024 KiB.
// One decimal is kept below 100 of a unit, so 102348 gives 99.9 KiB and 102400 gives 100 KiB. No
// result may exceed eight columns.
TEST(TextFormat, HumanSizes) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KiB"},     {1536, "1.5 KiB"},
      {102348, "99.9 KiB"}, {102400, "100 KiB"},      {1048575, "1024 KiB"}, {1048576, "1.0 MiB"},
      {3145728, "3.0 MiB"}, {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
    EXPECT_LE(human_size(c.bytes).size(), 8u);
  }
}

TEST(TextFormat, StampsAndTimes) {
  EXPECT_EQ(stamp_time("_2024-03-05_14-07-09"), "2024-03-05 14:07:09");
  EXPECT_EQ(stamp_iso_time("_2024-03-05_14-07-09"), "2024-03-05T14:07:09");
  // Only the underscore is checked by the naming rule: anything else is shown as it is.
  EXPECT_EQ(stamp_time("_2024-03-05_14-07-xx"), "2024-03-05_14-07-xx");
  // The name before the stamp has an underscore of its own, so cutting at the first one would
  // wrongly return "_fw_2024-03-05_14-07-09".
  EXPECT_EQ(stem_stamp("gpu_fw_2024-03-05_14-07-09"), "_2024-03-05_14-07-09");
  setenv("TZ", "UTC", 1);
  // Makes the C library reread TZ, so the expected local time does not depend on the machine's
  // zone.
  tzset();
  EXPECT_EQ(local_time(1709647629), "2024-03-05 14:07:09");
}

TEST(TextFormat, PrintableText) {
  EXPECT_EQ(printable("Watchdog bite", 80), "Watchdog bite");
  EXPECT_EQ(printable("tab\there\x1b[31m", 80), "tab?here?[31m");
  EXPECT_EQ(printable("caf\xc3\xa9 \xff", 80), "caf\xc3\xa9 ?");  // UTF-8 kept, a stray byte not
  EXPECT_EQ(printable("\xc2\x9b"
                      "x",
                      80),
            "?x");  // a C1 control character
  EXPECT_EQ(printable("abcdefgh", 5), "abcd~");
  EXPECT_EQ(printable("abcde", 5), "abcde");
  // Six bytes but three characters: a limit of 2 leaves one character and the tilde.
  EXPECT_EQ(printable("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9~");
  EXPECT_EQ(display_width("\xc3\xa9t\xc3\xa9"), 3u);
  EXPECT_EQ(pad_left("\xc3\xa9", 3), "  \xc3\xa9");
  EXPECT_EQ(first_line("one\ntwo"), "one");
}

TEST(TextFormat, PathsCutFromTheLeft) {
  EXPECT_EQ(printable_tail("/pulled/dev17", 20), "/pulled/dev17");
  EXPECT_EQ(printable_tail("/pulled/dev17", 13), "/pulled/dev17");
  // The tilde takes one of the 8 columns, leaving the last seven characters, "d/dev17".
  EXPECT_EQ(printable_tail("/pulled/dev17", 8), "~d/dev17");
  EXPECT_EQ(printable_tail("/caf\xc3\xa9/dev17", 8), "~\xc3\xa9/dev17");  // whole characters
  EXPECT_EQ(printable_tail("/a\nb/\x1b", 4), "~b/?");
  EXPECT_EQ(printable_tail("/pulled", 1), "~");
  EXPECT_EQ(printable_tail("/pulled", 0), "");
}

TEST(TextFormat, BidirectionalControlsAreNotPrinted) {
  // RLO, LRI and PDI would reorder the rest of a row; a neighbour of the range stays.
  EXPECT_EQ(printable("a\xe2\x80\xae" "b\xe2\x81\xa6" "c\xe2\x81\xa9" "d\xe2\x80\xaf", 80),
            "a?b?c?d\xe2\x80\xaf");
  // Three backslashes in a row come out here: the doubled input backslash, then the one that
  // starts \xE2.
  EXPECT_EQ(terminal_text("x\ty\n\x1b[2J\\\xe2\x80\xae\n"), "x\ty\n\\x1B[2J\\\\\\xE2\\x80\\xAE\n");
}

// Each invalid byte becomes its own U+FFFD, so the two-byte overlong form yields two and the
// three-byte surrogate three.
TEST(TextFormat, ValidUtf8ForJson) {
  EXPECT_EQ(valid_utf8("plain"), "plain");
  EXPECT_EQ(valid_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(valid_utf8("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(valid_utf8("\xc3"), "\xef\xbf\xbd");                                  // cut sequence
  EXPECT_EQ(valid_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
  EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
}

}  // namespace
