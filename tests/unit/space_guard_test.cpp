#include "retention/space_guard.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/settings.h"
#include "retention/artifact_index.h"
#include "retention/artifact_names.h"
#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

constexpr uint64_t kMiB = 1 << 20;

class SpaceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    artifact_index.clear();
    startup_settings().dump_dir = dir_.path();
    startup_settings().max_count = 50;
    startup_settings().max_use_bytes = 0;
    startup_settings().keep_free_bytes = 0;
    ASSERT_EQ(mkdir(dir_.file("coredump").c_str(), 0755), 0);
  }

  void TearDown() override {
    startup_settings().max_use_bytes = 0;
    startup_settings().keep_free_bytes = 0;
    artifact_index.clear();
  }

  static void set_mtime(const std::string& path, time_t mtime) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // A coredump of size bytes; with indexed, a crashinfo file too, registered with time t.
  static void store(const std::string& stem, size_t size, time_t t, bool crashinfo = true) {
    write_file(coredump_path(stem), std::string(size, 'c'));
    set_mtime(coredump_path(stem), t);
    if (crashinfo) {
      write_file(crashinfo_path(stem), "");
      register_artifacts(crashinfo_file_name(stem), t);
    }
  }

  // The stems the guard announced it was removing, in order.
  std::vector<std::string> removed() const {
    std::vector<std::string> out;
    for (const auto& m : log_.messages()) {
      const std::string prefix = "space guard: removing ";
      if (m.compare(0, prefix.size(), prefix) != 0) continue;
      out.push_back(m.substr(prefix.size(), m.find(',') - prefix.size()));
    }
    return out;
  }

  ScratchDir dir_;
  LogCapture log_;
};

TEST_F(SpaceGuardTest, OnlyCoredumpsWithNeitherCrashinfoNorIndexRecordAreOrphans) {
  // Reports: a is the older of modem's two, so it may go once the orphans are gone.
  store("modem_2020-01-01_00-00-01", kMiB, 1);
  store("modem_2020-01-01_00-00-09", kMiB, 9);
  // Indexed, then its crashinfo file deleted behind the daemon's back: still a report.
  store("adsp_2020-01-01_00-00-02", kMiB, 2);
  store("adsp_2020-01-01_00-00-08", kMiB, 8);
  ASSERT_EQ(unlink(crashinfo_path("adsp_2020-01-01_00-00-02").c_str()), 0);
  // Orphans, oldest file first whatever their stamps say; one of each coredump form.
  store("wlan_2020-01-01_00-00-07", kMiB, 3, /*crashinfo=*/false);
  write_file(compressed_coredump_path("cdsp_2020-01-01_00-00-05"), std::string(kMiB, 'z'));
  set_mtime(compressed_coredump_path("cdsp_2020-01-01_00-00-05"), 0);
  // The report being captured: its coredump is never an orphan.
  store("modem_2020-01-01_00-00-10", kMiB, 0, /*crashinfo=*/false);
  // Not the daemon's names.
  write_file(dir_.file("coredump/core.1234"), std::string(kMiB, 'f'));
  write_file(dir_.file("coredump/coredump_modem.bin"), std::string(kMiB, 'f'));
  write_file(dir_.file("coredump/coredump_modem_2020-01-01_00-00-04.bin.gz"), std::string(kMiB, 'f'));
  write_file(dir_.file("notes"), std::string(kMiB, 'f'));

  // Less than the protected reports and foreign files alone.
  startup_settings().max_use_bytes = 4 * kMiB;
  EXPECT_EQ(make_room("modem_2020-01-01_00-00-10", kMiB), 0u);
  EXPECT_THAT(removed(), ElementsAre("orphan coredump cdsp_2020-01-01_00-00-05",
                                     "orphan coredump wlan_2020-01-01_00-00-07",
                                     "report modem_2020-01-01_00-00-01",
                                     "report adsp_2020-01-01_00-00-02"));
  EXPECT_FALSE(file_exists(compressed_coredump_path("cdsp_2020-01-01_00-00-05")));
  for (const char* kept : {"coredump/coredump_modem_2020-01-01_00-00-09.bin",
                           "coredump/coredump_adsp_2020-01-01_00-00-08.bin",
                           "coredump/coredump_modem_2020-01-01_00-00-10.bin", "coredump/core.1234",
                           "coredump/coredump_modem.bin",
                           "coredump/coredump_modem_2020-01-01_00-00-04.bin.gz", "notes"}) {
    EXPECT_TRUE(file_exists(dir_.file(kept))) << kept;
  }
  // The removed reports left the index; the newest stay in it.
  EXPECT_EQ(artifact_index["modem"].size(), 1u);
  EXPECT_EQ(artifact_index["modem"].top().stem, "modem_2020-01-01_00-00-09");
  EXPECT_EQ(artifact_index["adsp"].size(), 1u);
}

TEST_F(SpaceGuardTest, RoomIsWhatTheLimitLeavesAfterTheCrashinfoReserve) {
  const struct {
    const char* what;
    uint64_t max_use;
    uint64_t foreign;  // bytes of files the daemon did not write
    uint64_t announced;
    uint64_t room;
    size_t removed;
  } cases[] = {
      {"fits without removing", 8 * kMiB, 0, kMiB, 8 * kMiB - 3 * kMiB - kCrashinfoReserve, 0},
      {"one report goes", 5 * kMiB, 0, 5 * kMiB / 2, 5 * kMiB - 2 * kMiB - kCrashinfoReserve, 1},
      {"foreign files count", 8 * kMiB, 3 * kMiB, 5 * kMiB / 2, 8 * kMiB - 5 * kMiB - kCrashinfoReserve, 1},
      {"only the newest and foreign files left", 4 * kMiB, 3 * kMiB, kMiB, 0, 2},
      // A corrupt size: everything that may go goes, and the room is what is left.
      {"enormous announcement", 16 * kMiB, 0, UINT64_MAX, 16 * kMiB - kMiB - kCrashinfoReserve, 2},
      {"off", 0, 0, UINT64_MAX, kUnlimited, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir case_dir;
    startup_settings().dump_dir = case_dir.path();
    ASSERT_EQ(mkdir(case_dir.file("coredump").c_str(), 0755), 0);
    artifact_index.clear();
    log_.clear();
    store("modem_2020-01-01_00-00-01", kMiB, 1);
    store("modem_2020-01-01_00-00-02", kMiB, 2);
    store("modem_2020-01-01_00-00-03", kMiB, 3);
    if (c.foreign != 0) write_file(case_dir.file("foreign"), std::string(c.foreign, 'f'));
    startup_settings().max_use_bytes = c.max_use;
    EXPECT_EQ(make_room("modem_2020-01-01_00-00-04", c.announced), c.room);
    EXPECT_EQ(removed().size(), c.removed);
    EXPECT_TRUE(file_exists(coredump_path("modem_2020-01-01_00-00-03")));
    if (c.foreign != 0) {
      EXPECT_TRUE(file_exists(case_dir.file("foreign")));
    }
  }
}

TEST_F(SpaceGuardTest, StemSharedWithTheNewestReportStays) {
  // A second name of the newest report, indexed as the oldest record of the subsystem.
  store("modem_2020-01-01_00-00-05", kMiB, 5);
  write_file(dir_.file("crashinfo_modem_2020-01-01_00-00-05.old"), "");
  register_artifacts("crashinfo_modem_2020-01-01_00-00-05.old", 1);
  startup_settings().max_use_bytes = kMiB;
  EXPECT_EQ(make_room("modem_2020-01-01_00-00-09", kMiB), 0u);
  EXPECT_THAT(removed(), IsEmpty());
  EXPECT_TRUE(file_exists(coredump_path("modem_2020-01-01_00-00-05")));
  EXPECT_TRUE(file_exists(crashinfo_path("modem_2020-01-01_00-00-05")));
}

TEST_F(SpaceGuardTest, ReportBehindAProtectedRecordMayStillGo) {
  // modem's oldest record shares the newest report's stem; the report between them may go.
  store("modem_2020-01-01_00-00-02", kMiB, 2);
  store("modem_2020-01-01_00-00-05", kMiB, 5);
  write_file(dir_.file("crashinfo_modem_2020-01-01_00-00-05.old"), "");
  register_artifacts("crashinfo_modem_2020-01-01_00-00-05.old", 1);
  startup_settings().max_use_bytes = 2 * kMiB;
  EXPECT_EQ(make_room("modem_2020-01-01_00-00-09", kMiB / 2), kMiB - kCrashinfoReserve);
  EXPECT_THAT(removed(), ElementsAre("report modem_2020-01-01_00-00-02"));
  EXPECT_FALSE(file_exists(coredump_path("modem_2020-01-01_00-00-02")));
  EXPECT_TRUE(file_exists(coredump_path("modem_2020-01-01_00-00-05")));
  // Only the removed record left the index.
  std::vector<std::string> left;
  for (trvx_track_heap heap = artifact_index["modem"]; !heap.empty(); heap.pop()) {
    left.push_back(heap.top().stem);
  }
  EXPECT_THAT(left, ElementsAre("modem_2020-01-01_00-00-05", "modem_2020-01-01_00-00-05"));
}

// The guard takes the oldest of what each subsystem offers next. Under keep_first a subsystem
// offers its first capture after its other older reports, yet that capture is compared by its
// own time once it is offered: it goes before a newer report of another subsystem.
TEST_F(SpaceGuardTest, OrderAcrossSubsystemsWithTheFirstCaptureLastOfItsOwn) {
  startup_settings().keep_first = true;
  first_captures.clear();
  write_file(coredump_path("adsp_2020-01-01_00-00-01"), std::string(kMiB, 'c'));
  write_file(crashinfo_path("adsp_2020-01-01_00-00-01"), "");
  ASSERT_TRUE(register_capture(crashinfo_file_name("adsp_2020-01-01_00-00-01"), 1));
  store("adsp_2020-01-01_00-00-05", kMiB, 5);
  store("adsp_2020-01-01_00-00-09", kMiB, 9);
  store("modem_2020-01-01_00-00-03", kMiB, 3);
  store("modem_2020-01-01_00-00-07", kMiB, 7);
  store("modem_2020-01-01_00-00-10", kMiB, 10);
  startup_settings().max_use_bytes = 3 * kMiB;
  EXPECT_EQ(make_room("wlan_2020-01-01_00-00-11", kMiB), kMiB - kCrashinfoReserve);
  EXPECT_THAT(removed(), ElementsAre("report modem_2020-01-01_00-00-03", "report adsp_2020-01-01_00-00-05",
                                     "report adsp_2020-01-01_00-00-01", "report modem_2020-01-01_00-00-07"));
  EXPECT_EQ(artifact_index["adsp"].size(), 1u);
  EXPECT_EQ(artifact_index["modem"].size(), 1u);
  startup_settings().keep_first = false;
  first_captures.clear();
}

// The removals of one prune go through the pair of directory descriptors its sizes were taken
// through: how many reports it removes does not change how many directories it opens.
TEST_F(SpaceGuardTest, PruneOpensTheDirectoriesOnceHoweverManyItRemoves) {
  std::vector<int> opens;
  for (const int pruned : {1, 12}) {
    SCOPED_TRACE(pruned);
    ScratchDir case_dir;
    startup_settings().dump_dir = case_dir.path();
    ASSERT_EQ(mkdir(case_dir.file("coredump").c_str(), 0755), 0);
    artifact_index.clear();
    log_.clear();
    auto stem = [](int i) { return "modem_2020-01-01_00-" + std::to_string(10 + i) + "-00"; };
    for (int i = 0; i <= pruned; ++i) store(stem(i), 1024, i);
    startup_settings().max_use_bytes = 1;  // everything but the newest report goes
    const int before = directory_opens;
    guard_at_startup();
    opens.push_back(directory_opens - before);
    EXPECT_EQ(removed().size(), static_cast<size_t>(pruned));
    for (int i = 0; i <= pruned; ++i) EXPECT_EQ(file_exists(coredump_path(stem(i))), i == pruned) << i;
  }
  EXPECT_EQ(opens[0], opens[1]);
}

TEST_F(SpaceGuardTest, UnmeasurableDirectoryKeepsTheDumpAndSaysSo) {
  startup_settings().dump_dir = dir_.file("gone");
  startup_settings().max_use_bytes = kMiB;
  EXPECT_EQ(make_room("modem_2020-01-01_00-00-09", 10 * kMiB), kUnlimited);
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0].severity, android::base::ERROR);
  EXPECT_THAT(log_.messages()[0],
              HasSubstr("space guard: could not measure the file system of " +
                        settings().dump_dir + ": "));
}

}  // namespace
