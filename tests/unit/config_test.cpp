#include "daemon/config.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct Settings {
  std::string dump_dir;
  uint32_t max_count;
};

// Runs the option and property steps of start-up on a fresh default configuration.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dump_dir = "/data/vendor/trvxdump";
    max_count = 10;
  }
  void TearDown() override { unsetenv("TREVANOLIX_PROPERTY_DIR"); }

  StartupAction parse(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "trevanolix");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    StartupAction action = parse_options(static_cast<int>(args.size()), argv.data());
    std::string printed = testing::internal::GetCapturedStdout();
    (void)testing::internal::GetCapturedStderr();
    if (out) *out = printed;
    return action;
  }
};

std::string usage(const std::string& dir, const std::string& count) {
  return "usage: trevanolix [OPTION]\n"
         "  -d  --dump-dir     Set dump directory path. Default: " + dir + "\n"
         "  -c  --count-max    Set max count of coredumps per subsystem (min: 3, max:50). Default: " +
         count + "\n"
         "  -h  --help         Usage info\n";
}

struct CountCase {
  std::vector<std::string> args;
  const char* property;  // nullptr: unset
  uint32_t expected;
};

TEST_F(ConfigTest, CountFromOptionPropertyAndClamp) {
  const CountCase cases[] = {
      {{}, nullptr, 10},
      {{"-c", "7"}, nullptr, 7},
      {{"-c", "7"}, "20", 20},  // the property wins over -c
      {{"-c", "2"}, nullptr, 3},
      {{"-c", "3"}, nullptr, 3},
      {{"-c", "50"}, nullptr, 50},
      {{"-c", "100"}, nullptr, 50},
      {{"-c", "abc"}, nullptr, 3},
      {{"-c", "0x10"}, nullptr, 16},
      {{"-c", "010"}, nullptr, 8},
      {{"-c", "12abc"}, nullptr, 12},
      {{"-c", "-1"}, nullptr, 50},
      {{"-c", "4294967299"}, nullptr, 3},  // 2^32 + 3: low 32 bits are 3
      {{"--count-max=9"}, nullptr, 9},
      {{"-c", "5", "-c", "6"}, nullptr, 6},
      {{}, "-5", 50},
      {{}, "4294967296", 3},  // low 32 bits are 0
      {{"-c", "7"}, "not a number", 7},
      {{}, "", 10},
      {{}, "12\n", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " property=" + (c.property ? c.property : "unset"));
    ScratchDir props;
    setenv("TREVANOLIX_PROPERTY_DIR", props.path().c_str(), 1);
    if (c.property) write_file(props.file(kMaxCountProperty), c.property);
    max_count = 10;
    ASSERT_EQ(parse(c.args), StartupAction::kRun);
    apply_count_property();
    EXPECT_EQ(max_count, c.expected);
  }
}

TEST_F(ConfigTest, DumpDirIsTakenVerbatimAndLastOneWins) {
  EXPECT_EQ(parse({"-d", "/tmp/a", "--dump-dir", "/tmp/b/"}), StartupAction::kRun);
  EXPECT_EQ(dump_dir, "/tmp/b/");
  EXPECT_EQ(parse({"--dump-dir=rel/dir", "stray-argument"}), StartupAction::kRun);
  EXPECT_EQ(dump_dir, "rel/dir");
}

struct UsageCase {
  std::vector<std::string> args;
  StartupAction action;
  std::string text;
};

TEST_F(ConfigTest, UsageTextAndWhichOptionDecides) {
  const UsageCase cases[] = {
      {{"-h"}, StartupAction::kHelp, usage("/data/vendor/trvxdump", "10")},
      {{"--help"}, StartupAction::kHelp, usage("/data/vendor/trvxdump", "10")},
      {{"-x"}, StartupAction::kUsageError, usage("/data/vendor/trvxdump", "10")},
      {{"-c"}, StartupAction::kUsageError, usage("/data/vendor/trvxdump", "10")},
      {{"--bogus"}, StartupAction::kUsageError, usage("/data/vendor/trvxdump", "10")},
      {{"-d", "/tmp/x", "-c", "99", "-h"}, StartupAction::kHelp, usage("/tmp/x", "99")},
      {{"-c", "-1", "-h"}, StartupAction::kHelp, usage("/data/vendor/trvxdump", "-1")},
      {{"-d", "%s%n", "-h"}, StartupAction::kHelp, usage("%s%n", "10")},
      {{"-x", "-h"}, StartupAction::kUsageError, usage("/data/vendor/trvxdump", "10")},
      {{"-h", "-x"}, StartupAction::kHelp, usage("/data/vendor/trvxdump", "10")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    dump_dir = "/data/vendor/trvxdump";
    max_count = 10;
    std::string printed;
    EXPECT_EQ(parse(c.args, &printed), c.action);
    EXPECT_EQ(printed, c.text);
  }
}

TEST_F(ConfigTest, DumpDirCreation) {
  ScratchDir scratch;
  dump_dir = scratch.file("dumps");
  create_dump_dir();
  create_dump_dir();  // an existing directory is accepted
  EXPECT_TRUE(file_exists(dump_dir));

  write_file(scratch.file("plain"), "x");
  dump_dir = scratch.file("plain");  // EEXIST even though it is no directory
  create_dump_dir();

  dump_dir = scratch.file("missing/parent");
  EXPECT_DEATH(create_dump_dir(),
               "Unable to create dir: " + dump_dir + " errno:2: No such file or directory");
}

}  // namespace
