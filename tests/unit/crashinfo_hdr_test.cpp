/*
 * These tests start from one header that passes and alter a field at a time, then check what
 * validate_crashinfo_hdr and crashinfo_reason make of it. The validator is judged by its return
 * value together with the log it leaves, so a refusal must both return false and log its one
 * message. The reason tests treat the field as 256 raw bytes that may or may not hold a NUL.
 */
#include "capture/crashinfo_hdr.h"

#include <string.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Zeroes the whole struct first, so the reason is NUL-padded to the end of its field. The magic
// fills its 8 bytes with no terminator, hence memcpy.
crashinfo_img_hdr valid_header() {
  crashinfo_img_hdr h = {};
  memcpy(h.magic, "crashnfo", 8);
  h.version = 1;
  h.header_size = 288;
  h.coredump_size = 1000;
  strcpy(h.reason, "Watchdog bite");
  return h;
}

TEST(CrashinfoHdrTest, Validation) {
  const struct {
    const char* what;
    void (*change)(crashinfo_img_hdr*);
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"valid", [](crashinfo_img_hdr*) {}, nullptr},
      {"upper-case magic", [](crashinfo_img_hdr* h) { memcpy(h->magic, "CRASHNFO", 8); },
       "invalid crashinfo magic"},
      {"last magic byte changed", [](crashinfo_img_hdr* h) { h->magic[7] = 'O'; },
       "invalid crashinfo magic"},
      {"first magic byte changed", [](crashinfo_img_hdr* h) { h->magic[0] = 0; },
       "invalid crashinfo magic"},
      {"bad magic and bad size: magic decides",
       [](crashinfo_img_hdr* h) { h->magic[3] = 'x'; h->header_size = 1; }, "invalid crashinfo magic"},
      {"version 0, size 0", [](crashinfo_img_hdr* h) { h->version = 0; h->header_size = 0; }, nullptr},
      {"version 0, size 4096", [](crashinfo_img_hdr* h) { h->version = 0; h->header_size = 4096; }, nullptr},
      {"version 7, size 288", [](crashinfo_img_hdr* h) { h->version = 7; }, nullptr},
      {"version 1, size 0", [](crashinfo_img_hdr* h) { h->header_size = 0; }, "invalid crashinfo header"},
      {"version 1, size 289", [](crashinfo_img_hdr* h) { h->header_size = 289; }, "invalid crashinfo header"},
      {"unused bytes set", [](crashinfo_img_hdr* h) { memset(h->unused, 0xff, 8); }, nullptr},
      {"coredump_size 0", [](crashinfo_img_hdr* h) { h->coredump_size = 0; }, nullptr},
      {"reason without NUL", [](crashinfo_img_hdr* h) { memset(h->reason, 'r', 256); }, nullptr},
      {"empty reason", [](crashinfo_img_hdr* h) { h->reason[0] = 0; }, nullptr},
  };
  // The size rule depends on the version: version 1 fails with sizes 0 and 289, while version 0
  // passes with 0 and with 4096. ElementsAre with one string also demands a single message, so a
  // header with bad magic and bad size must stop at the magic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    crashinfo_img_hdr h = valid_header();
    c.change(&h);
    EXPECT_EQ(validate_crashinfo_hdr(h), c.error == nullptr);
    if (c.error) {
      EXPECT_THAT(log.messages(), ElementsAre(c.error));
      EXPECT_EQ(log.records()[0].severity, android::base::ERROR);
    } else {
      EXPECT_THAT(log.messages(), IsEmpty());
    }
  }
}

TEST(CrashinfoHdrTest, ReasonStopsAtNulAndNeverLeavesTheField) {
  // The field sits in a larger block whose next byte is not NUL.
  struct {
    crashinfo_img_hdr h;
    char after[8];
  } block;
  block.h = valid_header();
  memset(block.after, 'z', sizeof(block.after));
  EXPECT_EQ(crashinfo_reason(block.h), "Watchdog bite");
  // No NUL is left in the field, so the length must come from its size: a strlen would run on into
  // the z bytes.
  memset(block.h.reason, 'r', sizeof(block.h.reason));
  EXPECT_EQ(crashinfo_reason(block.h), std::string(256, 'r'));
  block.h.reason[0] = '\0';
  EXPECT_EQ(crashinfo_reason(block.h), "");
}

// Bytes above 0x7f are negative in a plain char on x86-64 and not on AArch64: on neither do
// they end the reason or change it.
TEST(CrashinfoHdrTest, ReasonBytesAbove0x7fAreText) {
  crashinfo_img_hdr h = valid_header();
  const std::string text = "\x80\xff\xc3\xa9 \x7f end";
  // Clears the 13 bytes of "Watchdog bite" first. The new text has only 10, so without this the
  // reason would end in a leftover "ite".
  memset(h.reason, 0, sizeof(h.reason));
  memcpy(h.reason, text.data(), text.size());
  EXPECT_EQ(crashinfo_reason(h), text);
  memset(h.reason, 0xff, sizeof(h.reason));
  EXPECT_EQ(crashinfo_reason(h), std::string(256, '\xff'));
}

}  // namespace
