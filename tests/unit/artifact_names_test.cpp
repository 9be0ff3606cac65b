/*
 * Checks artifact naming in both directions: a time and a device node name become stamp, stem and
 * path, and a file name is split back into stem and subsystem. The stem, subsystem plus time
 * stamp, is the part that a coredump and its crashinfo file have in common. Paths are built from
 * the process-wide dump_dir setting and stamps from the process-wide time zone, so the fixture
 * sets both again before each of its tests. The parser tests are plain tables and use neither.
 */
#include "retention/artifact_names.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "daemon/config.h"

namespace {

class ArtifactNamesTest : public ::testing::Test {
 protected:
  // Runs before each test because the tests below change both TZ and dump_dir. Setting TZ is not
  // enough by itself: tzset makes the C library take up the new zone.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    startup_settings().dump_dir = "/data/vendor/trvxdump";
  }
};

TEST_F(ArtifactNamesTest, TimeStampIsTwentyCharactersOfLocalTime) {
  // 2024-03-05 14:07:09 UTC
  EXPECT_EQ(format_time_stamp(1709647629), "_2024-03-05_14-07-09");
  EXPECT_EQ(format_time_stamp(0), "_1970-01-01_00-00-00");
  // EST5 is a zone five hours behind UTC without daylight saving, so 14:07:09 turns into 09:07:09
  // on the same day.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(format_time_stamp(1709647629), "_2024-03-05_09-07-09");
  // A time localtime cannot convert still yields a full-length stamp.
  EXPECT_EQ(format_time_stamp(INT64_MAX).size(), kTimeStampLength);
}

TEST_F(ArtifactNamesTest, NamesAndPaths) {
  EXPECT_EQ(subsystem_name("trvx_modem"), "modem");
  EXPECT_EQ(subsystem_name("trvx_gpu_fw"), "gpu_fw");
  // A node name that ends right after the prefix gives an empty subsystem, not an error. Above,
  // only the prefix goes: the second underscore of trvx_gpu_fw stays.
  EXPECT_EQ(subsystem_name("trvx_"), "");
  const std::string stem = artifact_stem("modem", "_2024-03-05_14-07-09");
  EXPECT_EQ(stem, "modem_2024-03-05_14-07-09");
  EXPECT_EQ(coredump_path(stem),
            "/data/vendor/trvxdump/coredump/coredump_modem_2024-03-05_14-07-09.bin");
  EXPECT_EQ(crashinfo_file_name(stem), "crashinfo_modem_2024-03-05_14-07-09.txt");
  EXPECT_EQ(crashinfo_path(stem), "/data/vendor/trvxdump/crashinfo_modem_2024-03-05_14-07-09.txt");
  startup_settings().dump_dir = "/tmp/x/";  // kept as given: plain concatenation
  EXPECT_EQ(crashinfo_path(stem), "/tmp/x//crashinfo_modem_2024-03-05_14-07-09.txt");
  EXPECT_EQ(coredump_path(stem), "/tmp/x//coredump/coredump_modem_2024-03-05_14-07-09.bin");
}

}  // namespace

namespace {

TEST(ArtifactFileNames, ParseLikeTheIndex) {
  // A subsystem may contain underscores, so the split has to be found from the stamp at the end:
  // gpu_fw_2024-03-05_14-07-09 less its 20 stamp characters leaves gpu_fw. An empty subsystem or a
  // stamp that does not start with an underscore is refused, while the extension .old is accepted.
  const struct {
    std::string name;
    bool ok;
    std::string stem;
    std::string subsystem;
  } crashinfo[] = {
      {"crashinfo_modem_2024-03-05_14-07-09.txt", true, "modem_2024-03-05_14-07-09", "modem"},
      {"crashinfo_gpu_fw_2024-03-05_14-07-09.txt", true, "gpu_fw_2024-03-05_14-07-09", "gpu_fw"},
      {"crashinfo_modem_2024-03-05_14-07-09.old", true, "modem_2024-03-05_14-07-09", "modem"},
      {"crashinfo_a_2024-03-05_14-07-09.txt", true, "a_2024-03-05_14-07-09", "a"},
      {"crashinfo__2024-03-05_14-07-09.txt", false, "", ""},
      {"crashinfo_modem-2024-03-05_14-07-09.txt", false, "", ""},
      {"crashinfo_modem.txt", false, "", ""},
  };
  for (const auto& c : crashinfo) {
    SCOPED_TRACE(c.name);
    std::string stem, subsystem;
    ASSERT_EQ(parse_crashinfo_file_name(c.name, &stem, &subsystem), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(subsystem, c.subsystem);
  }

  // Stricter than the crashinfo names: the ending must be .bin or .bin.zst, and the prefix is case
  // sensitive. The last two rows have neither subsystem nor stamp.
  const struct {
    std::string name;
    bool ok;
    std::string stem;
    bool compressed;
  } coredump[] = {
      {"coredump_modem_2024-03-05_14-07-09.bin", true, "modem_2024-03-05_14-07-09", false},
      {"coredump_modem_2024-03-05_14-07-09.bin.zst", true, "modem_2024-03-05_14-07-09", true},
      {"coredump_gpu_fw_2024-03-05_14-07-09.bin.zst", true, "gpu_fw_2024-03-05_14-07-09", true},
      {"coredump_modem_2024-03-05_14-07-09.bin.gz", false, "", false},
      {"coredump_modem_2024-03-05_14-07-09.zst", false, "", false},
      {"Coredump_modem_2024-03-05_14-07-09.bin", false, "", false},
      {"coredump__2024-03-05_14-07-09.bin", false, "", false},
      {"coredump_modem-2024-03-05_14-07-09.bin", false, "", false},
      {"coredump_.bin", false, "", false},
      {"coredump_.bin.zst", false, "", false},
  };
  for (const auto& c : coredump) {
    SCOPED_TRACE(c.name);
    std::string stem;
    // Starts as the opposite of the expected value, so a parser that leaves the flag untouched
    // fails the check.
    bool compressed = !c.compressed;
    ASSERT_EQ(parse_coredump_file_name(c.name, &stem, &compressed), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(compressed, c.compressed);
  }
}

}  // namespace
