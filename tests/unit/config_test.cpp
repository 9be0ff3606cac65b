/*
 * Checks how the start-up settings come out of command-line options, property files and built-in
 * defaults. parse() feeds options to parse_options, and the tests then call the apply_* steps,
 * which read the property files found under TREVANOLIX_PROPERTY_DIR. All of them write the one
 * configuration behind startup_settings(), and the assertions read it back through settings(). As
 * that configuration outlives a test, a table case or test that changes a value has to put it back
 * before something else relies on it.
 */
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
  // Resets the two values that options can set. The space limits and the compression choice are
  // not covered here, so the tests that change those restore them at their own end.
  void SetUp() override {
    startup_settings().dump_dir = "/data/vendor/trvxdump";
    startup_settings().max_count = 10;
  }
  void TearDown() override { unsetenv("TREVANOLIX_PROPERTY_DIR"); }

  // Takes args by value because argv points into those strings: the program name has to be
  // inserted before the pointers are collected, as a later insert could move the strings. argv
  // ends with a null pointer that the count passed on leaves out.
  startup_action parse(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "trevanolix");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    // Text sent to stderr is captured and dropped, so callers compare stdout alone.
    testing::internal::CaptureStderr();
    startup_action action = parse_options(static_cast<int>(args.size()), argv.data());
    std::string printed = testing::internal::GetCapturedStdout();
    (void)testing::internal::GetCapturedStderr();
    if (out) *out = printed;
    return action;
  }
};

// The defaults in the text are the current settings, not constants: after "-d /tmp/x -c 99" the
// help shows /tmp/x and 99.
std::string usage(const std::string& dir, const std::string& count) {
  return "usage: trevanolix [OPTION]\n"
         "  -d  --dump-dir     Set dump directory path. Default: " + dir + "\n"
         "  -c  --count-max    Set max count of coredumps per subsystem (min: 3, max:50). Default: " +
         count + "\n"
         "  -h  --help         Usage info\n";
}

// The expected count is the one left after both steps, option parsing and then the property.
struct CountCase {
  std::vector<std::string> args;
  const char* property;  // nullptr: unset
  uint32_t expected;
};

// Results end up between 3 and 50. "-1" becomes 4294967295 as an unsigned 32-bit number and so
// ends at 50, while "abc" falls below the minimum and ends at 3. A property that is no number, or
// is empty, leaves the option's value alone: "-c 7" with "not a number" stays 7.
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
    // A new property directory per case keeps a value written for one case from reaching the next.
    setenv("TREVANOLIX_PROPERTY_DIR", props.path().c_str(), 1);
    // A null property leaves the file out, while "" creates an empty one; these are separate cases
    // that both have to keep the default of 10.
    if (c.property) write_file(props.file(kMaxCountProperty), c.property);
    // The previous case left its result here, and the cases without -c expect to start from 10.
    startup_settings().max_count = 10;
    ASSERT_EQ(parse(c.args), startup_action::run);
    apply_count_property();
    EXPECT_EQ(settings().max_count, c.expected);
  }
}

// Values are in MiB and stored in bytes, with 0 meaning no limit: "64" becomes 64 * 2^20 =
// 67108864. Negative, non-numeric and too large values all give 0, so a bad setting turns the
// limit off instead of imposing a wrong one.
TEST_F(ConfigTest, SpaceLimitsInMiBOrOff) {
  const struct {
    const char* value;  // nullptr: unset
    uint64_t expected;
  } cases[] = {
      {nullptr, 0},       {"64", 64ull << 20}, {"0", 0},
      {"-3", 0},          {"lots", 0},         {"0x10", 16ull << 20},
      {"17592186044415", UINT64_MAX - ((1ull << 20) - 1)},  // 2^44 - 1 MiB: the most that fits
      {"17592186044416", 0},       // 2^44 MiB: its bytes do not fit in 64 bits, out of range
      {"9223372036854775807", 0},  // out of range, not saturated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ScratchDir props;
    setenv("TREVANOLIX_PROPERTY_DIR", props.path().c_str(), 1);
    if (c.value) {
      // Both properties get the same text, so one table checks that they follow the same rules.
      write_file(props.file(kMaxUseProperty), c.value);
      write_file(props.file(kKeepFreeProperty), c.value);
    }
    apply_space_properties();
    EXPECT_EQ(settings().max_use_bytes, c.expected);
    EXPECT_EQ(settings().keep_free_bytes, c.expected);
  }
  // SetUp does not reset these, so a nonzero limit left by the last case would carry over into
  // later tests.
  startup_settings().max_use_bytes = startup_settings().keep_free_bytes = 0;
}

// The persist property is asked first, then the build property, then compression is off. An empty
// value counts as unset, and an unknown one falls through to the next source with a warning. The
// source is checked beside the level because 0 alone is ambiguous: "0" over "zstd:3" is an
// explicit off from "property", while nothing set gives "off".
TEST_F(ConfigTest, CompressionSetting) {
  // Names the persist property only; the lz4 case spells its warning out because there the build
  // property is at fault.
  const std::string unknown = "unknown persist.vendor.sys.trvx.compress value: ";
  const std::string uncompressed = ", coredumps are written uncompressed";
  const std::string above = "compression level above " + std::to_string(kMaxCompressLevel) + ": ";
  const std::string max = "zstd:" + std::to_string(kMaxCompressLevel);
  const struct {
    const char* value;  // nullptr: unset
    const char* build;  // nullptr: unset
    int level;
    const char* source;
    std::string warning;  // empty: none
  } cases[] = {
      {nullptr, nullptr, 0, "off", ""},
      {"zstd", nullptr, 1, "property", ""},
      {"zstd:1", nullptr, 1, "property", ""},
      {"zstd:7", nullptr, 7, "property", ""},
      {"", nullptr, 0, "off", ""},
      {"0", "zstd:3", 0, "property", ""},  // an explicit off wins over the vendor's default
      {"off", "zstd:3", 0, "property", ""},
      {"zstd:19", nullptr, kMaxCompressLevel, "property",
       above + "persist.vendor.sys.trvx.compress=zstd:19, " + max + " is taken"},
      {"zstd:20", nullptr, kMaxCompressLevel, "property",
       above + "persist.vendor.sys.trvx.compress=zstd:20, " + max + " is taken"},
      {"zstd:123456789012", nullptr, kMaxCompressLevel, "property",
       above + "persist.vendor.sys.trvx.compress=zstd:123456789012, " + max + " is taken"},
      {nullptr, "zstd:19", kMaxCompressLevel, "build",
       above + "ro.vendor.trvx.compress=zstd:19, " + max + " is taken"},
      {nullptr, "zstd:2", 2, "build", ""},
      {"", "zstd:2", 2, "build", ""},
      {"zstd:3", "zstd:2", 3, "property", ""},
      {"gzip", "zstd:2", 2, "build", unknown + "gzip, ro.vendor.trvx.compress=zstd:2 is taken"},
      {"gzip", "off", 0, "build", unknown + "gzip" + uncompressed},
      {nullptr, "lz4", 0, "off", "unknown ro.vendor.trvx.compress value: lz4" + uncompressed},
      {"zstd:0", nullptr, 0, "off", unknown + "zstd:0" + uncompressed},
      {"zstd:", nullptr, 0, "off", unknown + "zstd:" + uncompressed},
      {"gzip", nullptr, 0, "off", unknown + "gzip" + uncompressed},
      {"ZSTD", nullptr, 0, "off", unknown + "ZSTD" + uncompressed},
      {"zstd:3x", nullptr, 0, "off", unknown + "zstd:3x" + uncompressed},
      {"zstd:-1", nullptr, 0, "off", unknown + "zstd:-1" + uncompressed},
      {"zstd:007", nullptr, 0, "off", unknown + "zstd:007" + uncompressed},
      {"zstd\x1b[2J", nullptr, 0, "off", unknown + "zstd\\x1B[2J" + uncompressed},  // escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "unset") + " build=" + (c.build ? c.build : "unset"));
    ScratchDir props;
    setenv("TREVANOLIX_PROPERTY_DIR", props.path().c_str(), 1);
    if (c.value) write_file(props.file(kCompressProperty), c.value);
    if (c.build) write_file(props.file(kBuildCompressProperty), c.build);
    // Created per case and before the call, so the count of one message below covers this case
    // alone.
    LogCapture log;
    apply_compress_property();
    EXPECT_EQ(settings().compress_level, c.level);
    EXPECT_STREQ(settings().compress_source, c.source);
    if (!c.warning.empty()) {
      // A fatal assertion, since the lines after it index the first message.
      ASSERT_EQ(log.messages().size(), 1u);
      EXPECT_EQ(log.messages()[0], c.warning);
      EXPECT_EQ(log.records()[0].severity, android::base::WARNING);
    } else {
      EXPECT_TRUE(log.messages().empty());
    }
  }
  startup_settings().compress_level = 0;
  startup_settings().compress_source = "off";
}

// The path is neither normalised nor resolved: the trailing slash and the relative form survive.
// An argument that is no option does not stop start-up.
TEST_F(ConfigTest, DumpDirIsTakenVerbatimAndLastOneWins) {
  EXPECT_EQ(parse({"-d", "/tmp/a", "--dump-dir", "/tmp/b/"}), startup_action::run);
  EXPECT_EQ(settings().dump_dir, "/tmp/b/");
  EXPECT_EQ(parse({"--dump-dir=rel/dir", "stray-argument"}), startup_action::run);
  EXPECT_EQ(settings().dump_dir, "rel/dir");
}

// The text is the whole of stdout, compared exactly.
struct UsageCase {
  std::vector<std::string> args;
  startup_action action;
  std::string text;
};

// Options take effect from left to right, and the first help or error ends parsing: "-x -h" is an
// error, "-h -x" is help. The count is shown as given, before any clamping, and as a signed
// number, hence 99 and -1. The "%s%n" directory has to appear literally, which fails if the path
// is ever used as a format string.
TEST_F(ConfigTest, UsageTextAndWhichOptionDecides) {
  const UsageCase cases[] = {
      {{"-h"}, startup_action::help, usage("/data/vendor/trvxdump", "10")},
      {{"--help"}, startup_action::help, usage("/data/vendor/trvxdump", "10")},
      {{"-x"}, startup_action::usage_error, usage("/data/vendor/trvxdump", "10")},
      {{"-c"}, startup_action::usage_error, usage("/data/vendor/trvxdump", "10")},
      {{"--bogus"}, startup_action::usage_error, usage("/data/vendor/trvxdump", "10")},
      {{"-d", "/tmp/x", "-c", "99", "-h"}, startup_action::help, usage("/tmp/x", "99")},
      {{"-c", "-1", "-h"}, startup_action::help, usage("/data/vendor/trvxdump", "-1")},
      {{"-d", "%s%n", "-h"}, startup_action::help, usage("%s%n", "10")},
      {{"-x", "-h"}, startup_action::usage_error, usage("/data/vendor/trvxdump", "10")},
      {{"-h", "-x"}, startup_action::help, usage("/data/vendor/trvxdump", "10")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Earlier cases leave their -d and -c values behind, and the usage text would show them.
    startup_settings().dump_dir = "/data/vendor/trvxdump";
    startup_settings().max_count = 10;
    std::string printed;
    EXPECT_EQ(parse(c.args, &printed), c.action);
    EXPECT_EQ(printed, c.text);
  }
}

TEST_F(ConfigTest, DumpDirCreation) {
  ScratchDir scratch;
  startup_settings().dump_dir = scratch.file("dumps");
  create_dump_dir();
  create_dump_dir();  // an existing directory is accepted
  EXPECT_TRUE(file_exists(settings().dump_dir));

  write_file(scratch.file("plain"), "x");
  startup_settings().dump_dir = scratch.file("plain");  // EEXIST even though it is no directory
  create_dump_dir();

  // Only the last path component is created, so a missing parent is fatal. EXPECT_DEATH runs the
  // call in a child process, which lets the test itself go on.
  startup_settings().dump_dir = scratch.file("missing/parent");
  EXPECT_DEATH(create_dump_dir(),
               "Unable to create dir: " + settings().dump_dir +
                   " errno:2: No such file or directory");
}

}  // namespace
