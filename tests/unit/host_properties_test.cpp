#include "platform/properties.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

class HostPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TREVANOLIX_PROPERTY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("TREVANOLIX_PROPERTY_DIR"); }
  ScratchDir dir_;
};

// The number's base follows its prefix, so "0x10" is 16 and "010" is 8, and text after the digits
// is ignored. No digits or a value outside int64_t gives the default; -7 is used because no row
// contains it.
TEST_F(HostPropertiesTest, GetParsesLikeLibcutils) {
  const struct {
    const char* content;  // nullptr: no file
    int64_t expected;
  } cases[] = {
      {nullptr, -7}, {"", -7},     {"\n", -7},         {"42", 42},
      {"42\n", 42},  {"-5", -5},   {"0x10", 16},       {"010", 8},
      {"12abc", 12}, {"abc", -7},  {" 9", 9},          {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -7}, {"-9223372036854775809", -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(unset)");
    const std::string path = dir_.file("some.key");
    (void)unlink(path.c_str());
    if (c.content) write_file(path, c.content);
    EXPECT_EQ(property_get_int64("some.key", -7), c.expected);
  }
}

TEST_F(HostPropertiesTest, SetReplacesTheValueAndGetReadsIt) {
  EXPECT_EQ(property_set("vendor.debug.x", "_2024-03-05_14-07-09"), 0);
  EXPECT_EQ(read_file(dir_.file("vendor.debug.x")), "_2024-03-05_14-07-09");
  // Shorter than the first value on purpose: overwriting in place without truncation would leave
  // "12324-03-05_14-07-09", which reads as 12324.
  EXPECT_EQ(property_set("vendor.debug.x", "123"), 0);
  EXPECT_EQ(property_get_int64("vendor.debug.x", 0), 123);
  EXPECT_EQ(read_file(dir_.file("vendor.debug.x")), "123");
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"vendor.debug.x"});
}

TEST_F(HostPropertiesTest, KeysCannotLeaveTheDirectory) {
  EXPECT_EQ(property_set("../escape", "1"), -1);
  EXPECT_EQ(property_set("a/b", "1"), -1);
  EXPECT_FALSE(file_exists(dir_.path() + "/../escape"));
}

TEST_F(HostPropertiesTest, WithoutTheDirectoryGetFallsBackAndSetFails) {
  unsetenv("TREVANOLIX_PROPERTY_DIR");
  EXPECT_EQ(property_get_int64("k", 5), 5);
  EXPECT_EQ(property_set("k", "1"), -1);
  // A directory that doesn't exist is a failure for property_set too; it isn't expected to create
  // one.
  setenv("TREVANOLIX_PROPERTY_DIR", dir_.file("missing").c_str(), 1);
  EXPECT_EQ(property_set("k", "1"), -1);
}

}  // namespace
