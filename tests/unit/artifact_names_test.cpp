#include "retention/artifact_names.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "daemon/config.h"

namespace {

class ArtifactNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dump_dir = "/data/vendor/trvxdump";
  }
};

TEST_F(ArtifactNamesTest, TimeStampIsTwentyCharactersOfLocalTime) {
  // 2024-03-05 14:07:09 UTC
  EXPECT_EQ(format_time_stamp(1709647629), "_2024-03-05_14-07-09");
  EXPECT_EQ(format_time_stamp(0), "_1970-01-01_00-00-00");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(format_time_stamp(1709647629), "_2024-03-05_09-07-09");
  // A time localtime cannot convert still yields a full-length stamp.
  EXPECT_EQ(format_time_stamp(INT64_MAX).size(), kTimeStampLength);
}

TEST_F(ArtifactNamesTest, NamesAndPaths) {
  EXPECT_EQ(subsystem_name("trvx_modem"), "modem");
  EXPECT_EQ(subsystem_name("trvx_gpu_fw"), "gpu_fw");
  EXPECT_EQ(subsystem_name("trvx_"), "");
  const std::string stem = artifact_stem("modem", "_2024-03-05_14-07-09");
  EXPECT_EQ(stem, "modem_2024-03-05_14-07-09");
  EXPECT_EQ(coredump_path(stem),
            "/data/vendor/trvxdump/coredump/coredump_modem_2024-03-05_14-07-09.bin");
  EXPECT_EQ(crashinfo_file_name(stem), "crashinfo_modem_2024-03-05_14-07-09.txt");
  EXPECT_EQ(crashinfo_path(stem), "/data/vendor/trvxdump/crashinfo_modem_2024-03-05_14-07-09.txt");
  dump_dir = "/tmp/x/";  // kept as given: plain concatenation
  EXPECT_EQ(crashinfo_path(stem), "/tmp/x//crashinfo_modem_2024-03-05_14-07-09.txt");
  EXPECT_EQ(coredump_path(stem), "/tmp/x//coredump/coredump_modem_2024-03-05_14-07-09.bin");
}

}  // namespace
