#include "retention/artifact_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/config.h"
#include "retention/artifact_names.h"
#include "retention/artifact_removal.h"
#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class ArtifactIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    artifact_index.clear();
    startup_settings().dump_dir = dir_.path();
    startup_settings().max_count = 3;
    // The coredump directory must exist before store_report writes a dump into it; a test that
    // replaces it has to remove it first.
    ASSERT_EQ(mkdir(dir_.file("coredump").c_str(), 0755), 0);
  }

  // Stores both artifact files of a report, with the given modification time.
  void store_report(const std::string& stem, time_t mtime, bool with_coredump = true) {
    // Only the crashinfo file gets the given time; the coredump keeps the time it was written. The
    // order a scan produces therefore has to come from the crashinfo file.
    write_file(crashinfo_path(stem), "crash_reason: x\n");
    if (with_coredump) write_file(coredump_path(stem), "dump");
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, crashinfo_path(stem).c_str(), times, 0), 0);
  }

  // True while either file is left, so a false result proves that both are gone.
  bool report_exists(const std::string& stem) {
    return file_exists(crashinfo_path(stem)) || file_exists(coredump_path(stem));
  }

  // Stems of a subsystem's heap, oldest first.
  std::vector<std::string> stems(const std::string& subsystem) {
    std::vector<std::string> out;
    // Uses find because operator[] would insert an empty heap for an unknown subsystem and spoil
    // later checks that the index is empty.
    auto it = artifact_index.find(subsystem);
    if (it == artifact_index.end()) return out;
    // Works on a copy, since a heap shows only its top and reading the rest means popping it. The
    // real index stays intact for further registrations.
    trvx_track_heap heap = it->second;
    for (; !heap.empty(); heap.pop()) out.push_back(heap.top().stem);
    return out;
  }

  ScratchDir dir_;
  LogCapture log_;
};

TEST_F(ArtifactIndexTest, NamingRules) {
  const struct {
    std::string name;
    std::string subsystem;  // empty: ignored
    std::string stem;
  } cases[] = {
      {"crashinfo_modem_2024-03-05_14-07-09.txt", "modem", "modem_2024-03-05_14-07-09"},
      {"crashinfo_gpu_fw_2024-03-05_14-07-09.txt", "gpu_fw", "gpu_fw_2024-03-05_14-07-09"},
      {"crashinfo_a_2024-03-05_14-07-09.txt", "a", "a_2024-03-05_14-07-09"},  // shortest: 35
      {"crashinfo_modem_2024-03-05_14-07-09.old", "modem", "modem_2024-03-05_14-07-09"},
      {"crashinfo__2024-03-05_14-07-09.txt", "", ""},       // empty subsystem: 34 characters
      {"crashinfo_modem-2024-03-05_14-07-09.txt", "", ""},  // hyphen where the stamp begins
      {"crashinfo_modem.txt", "", ""},
      {"crashinfo_", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case keeps one record at most in the index, so no pruning adds removal messages
    // to the expected log.
    artifact_index.clear();
    log_.clear();
    register_artifacts(c.name, 100);
    if (c.subsystem.empty()) {
      EXPECT_TRUE(artifact_index.empty());
      EXPECT_THAT(log_.messages(), IsEmpty());
    } else {
      EXPECT_THAT(stems(c.subsystem), ElementsAre(c.stem));
      EXPECT_THAT(log_.messages(),
                  ElementsAre("register_artifacts: " + c.name + " subsystem: " + c.subsystem));
      EXPECT_EQ(log_.records()[0].severity, android::base::VERBOSE);
    }
  }
}

TEST_F(ArtifactIndexTest, RegistrationPrunesTheOldestBeyondMaxCount) {
  const std::string stems_by_age[] = {"modem_2024-03-05_14-07-01", "modem_2024-03-05_14-07-02",
                                      "modem_2024-03-05_14-07-03", "modem_2024-03-05_14-07-04"};
  for (int i = 0; i < 4; ++i) store_report(stems_by_age[i], 1000 + i);
  // Registered newest first, so the heap order, not the call order, decides.
  for (int i = 3; i >= 0; --i) register_artifacts(crashinfo_file_name(stems_by_age[i]), 1000 + i);

  EXPECT_THAT(stems("modem"), ElementsAre(stems_by_age[1], stems_by_age[2], stems_by_age[3]));
  // The oldest arrived last into a full heap of newer reports: its own files went at once.
  EXPECT_FALSE(report_exists(stems_by_age[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(report_exists(stems_by_age[i]));
}

TEST_F(ArtifactIndexTest, RemovalLogsBothPathsCoredumpFirstEvenWhenNothingIsThere) {
  const std::string stem = "modem_2024-03-05_14-07-09";
  store_report(stem, 1000, /*with_coredump=*/false);
  remove_artifacts(stem);
  // The second call finds neither file yet logs the same pair, so a removal message records an
  // attempt, not a deletion.
  remove_artifacts(stem);
  const std::string bin = "remove: " + coredump_path(stem);
  const std::string txt = "remove: " + crashinfo_path(stem);
  EXPECT_THAT(log_.messages(), ElementsAre(bin, txt, bin, txt));
  EXPECT_FALSE(report_exists(stem));

  // remove() also takes an empty directory of that name.
  ASSERT_EQ(mkdir(crashinfo_path(stem).c_str(), 0755), 0);
  remove_artifacts(stem);
  EXPECT_FALSE(file_exists(crashinfo_path(stem)));
}

TEST_F(ArtifactIndexTest, RemovalNeverFollowsALink) {
  const std::string stem = "modem_2024-03-05_14-07-09";
  ScratchDir elsewhere;
  write_file(elsewhere.file("target"), "outside");
  // Has the name the removal looks for, so following the coredump link would delete this file.
  write_file(elsewhere.file("coredump_" + stem + ".bin"), "outside dump");
  // A crashinfo name that is a link: the link goes, its target stays.
  ASSERT_EQ(symlink(elsewhere.file("target").c_str(), crashinfo_path(stem).c_str()), 0);
  // A coredump/ that is a link: nothing is removed through it.
  ASSERT_EQ(rmdir(coredump_dir().c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), coredump_dir().c_str()), 0);
  remove_artifacts(stem);
  EXPECT_FALSE(file_exists(crashinfo_path(stem)));
  EXPECT_EQ(read_file(elsewhere.file("target")), "outside");
  EXPECT_EQ(read_file(elsewhere.file("coredump_" + stem + ".bin")), "outside dump");
  EXPECT_THAT(log_.messages(), ElementsAre("remove: " + coredump_path(stem), "remove: " + crashinfo_path(stem)));
  // unlink acts on the link itself, so dir_ no longer holds a path into the other directory when
  // both are destroyed.
  ASSERT_EQ(unlink(coredump_dir().c_str()), 0);
}

TEST_F(ArtifactIndexTest, SameStemTwiceCountsTwice) {
  const std::string stem = "adsp_2024-03-05_14-07-09";
  // No files are stored for this stem; its removals still show up in the log, which is what gets
  // counted.
  for (int i = 0; i < 2; ++i) register_artifacts(crashinfo_file_name(stem), 500);
  // The limit is 3. Times 500, 500 and 600 fill the heap, 601 pushes out one record of 500, and
  // 602 pushes out the other.
  for (int i = 0; i < 3; ++i) {
    const std::string newer = "adsp_2024-03-05_14-08-0" + std::to_string(i);
    store_report(newer, 600 + i);
    register_artifacts(crashinfo_file_name(newer), 600 + i);
  }
  EXPECT_EQ(stems("adsp").size(), 3u);
  const std::vector<std::string> messages = log_.messages();
  // Registrations log too, so only messages that start with the removal prefix are counted.
  const auto removals = std::count_if(messages.begin(), messages.end(),
                                      [](const std::string& m) { return m.rfind("remove: ", 0) == 0; });
  EXPECT_EQ(removals, 4);  // two records of the one stem, two removals each
}

TEST_F(ArtifactIndexTest, ScanKeepsTheNewestPerSubsystemWhateverTheDirectoryOrder) {
  std::vector<std::pair<std::string, time_t>> reports;
  for (int i = 1; i <= 5; ++i) {
    reports.push_back({"modem_2024-03-05_14-07-0" + std::to_string(i), 1000 + i});
    // Every gpu_fw report is newer than every modem report. A limit shared between subsystems
    // would drop all the modem ones, so this shows that each has its own.
    reports.push_back({"gpu_fw_2024-03-05_14-07-0" + std::to_string(i), 2000 + i});
  }
  // The fixed seed makes the creation order repeatable while separating it from age order.
  std::shuffle(reports.begin(), reports.end(), std::mt19937(7));
  for (size_t i = 0; i < reports.size(); ++i) {
    // Reports 0, 3, 6 and 9 of the shuffled list get no coredump, so pruning also meets reports
    // with a single file.
    store_report(reports[i].first, reports[i].second, /*with_coredump=*/i % 3 != 0);
  }
  write_file(dir_.file("unrelated.txt"), "x");
  // A directory named like a crashinfo file counts like one.
  ASSERT_EQ(mkdir(dir_.file("crashinfo_dsp_2024-03-05_14-07-09.txt").c_str(), 0755), 0);

  scan_artifacts();

  for (const std::string subsystem : {"modem", "gpu_fw"}) {
    EXPECT_THAT(stems(subsystem), ElementsAre(subsystem + "_2024-03-05_14-07-03",
                                              subsystem + "_2024-03-05_14-07-04",
                                              subsystem + "_2024-03-05_14-07-05"));
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(report_exists(subsystem + "_2024-03-05_14-07-0" + std::to_string(i)), i >= 3);
    }
  }
  EXPECT_EQ(stems("dsp").size(), 1u);
  EXPECT_TRUE(file_exists(dir_.file("unrelated.txt")));
  EXPECT_TRUE(file_exists(dir_.file("coredump")));
}

// The removals of one scan go through one pair of directory descriptors: how many reports it
// prunes does not change how many directories it opens.
TEST_F(ArtifactIndexTest, ScanOpensTheDirectoriesOnceHoweverManyItPrunes) {
  std::vector<int> opens;
  for (const int pruned : {1, 12}) {
    SCOPED_TRACE(pruned);
    ScratchDir case_dir;
    startup_settings().dump_dir = case_dir.path();
    ASSERT_EQ(mkdir(case_dir.file("coredump").c_str(), 0755), 0);
    artifact_index.clear();
    const int reports = static_cast<int>(settings().max_count) + pruned;
    auto stem = [](int i) { return "modem_2024-03-05_14-" + std::to_string(10 + i) + "-00"; };
    for (int i = 0; i < reports; ++i) store_report(stem(i), 1000 + i);
    const int before = directory_opens;
    scan_artifacts();
    opens.push_back(directory_opens - before);
    for (int i = 0; i < reports; ++i) EXPECT_EQ(report_exists(stem(i)), i >= pruned) << i;
  }
  EXPECT_EQ(opens[0], opens[1]);
}

TEST_F(ArtifactIndexTest, ScanOfAnUnreadableDumpDirLogsAndLeavesTheIndexEmpty) {
  write_file(dir_.file("not-a-dir"), "x");
  startup_settings().dump_dir = dir_.file("not-a-dir");
  scan_artifacts();
  EXPECT_TRUE(artifact_index.empty());
  // 20 is ENOTDIR on Linux: the path exists but is a regular file.
  EXPECT_THAT(log_.messages(),
              ElementsAre("could not open path: " + settings().dump_dir +
                          " to scan for files. errno:20"));
  EXPECT_EQ(log_.records()[0].severity, android::base::ERROR);
}


class KeepFirstTest : public ArtifactIndexTest {
 protected:
  void SetUp() override {
    ArtifactIndexTest::SetUp();
    first_captures.clear();
    dropped_captures.clear();
  }
  void TearDown() override {
    startup_settings().keep_first = false;
    first_captures.clear();
    dropped_captures.clear();
  }

  // Registers a capture of the subsystem at second i; returns register_capture's result.
  bool capture(int i, const std::string& subsystem = "modem", bool dropped = false) {
    store_report(stem(i, subsystem), 1000 + i, /*with_coredump=*/!dropped);
    return register_capture(crashinfo_file_name(stem(i, subsystem)), 1000 + i, dropped);
  }

  static std::string stem(int i, const std::string& subsystem = "modem") {
    // Pads to two digits because the stamp has a fixed width: 1 gives 01 and 12 stays 12. Values
    // must stay between 0 and 99.
    return subsystem + "_2024-03-05_14-07-" + (i < 10 ? "0" : "") + std::to_string(i);
  }
};

TEST_F(KeepFirstTest, TheCountPassesOverTheFirstCaptureOnly) {
  const struct {
    bool keep_first;
    const char* subsystem;
    std::vector<int> survivors;
  } cases[] = {{false, "modem", {3, 4, 5}}, {true, "adsp", {0, 4, 5}}};
  size_t indexed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep_first);
    startup_settings().keep_first = c.keep_first;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(capture(i, c.subsystem));
    std::vector<int> left;
    for (int i = 0; i < 6; ++i) {
      if (report_exists(stem(i, c.subsystem))) left.push_back(i);
    }
    EXPECT_EQ(left, c.survivors);
    EXPECT_EQ(stems(c.subsystem).size(), 3u);
    // The total spans all subsystems: 3 after the first case, 6 after the second.
    EXPECT_EQ(indexed_reports(), indexed += 3);
  }
}

TEST_F(KeepFirstTest, ScannedReportsAreNeverTheFirstCapture) {
  startup_settings().keep_first = true;
  for (int i = 10; i < 13; ++i) {
    store_report(stem(i), 1000 + i);
    EXPECT_TRUE(register_artifacts(crashinfo_file_name(stem(i)), 1000 + i));
  }
  EXPECT_FALSE(is_kept_first("modem", stem(10)));
  // A first capture older than everything stored stays; the oldest stored report goes.
  EXPECT_TRUE(capture(1));
  EXPECT_TRUE(is_kept_first("modem", stem(1)));
  EXPECT_THAT(stems("modem"), ElementsAre(stem(1), stem(11), stem(12)));
  // A second capture that old is pruned by its own registration: its files are gone.
  EXPECT_FALSE(capture(2));
  EXPECT_FALSE(report_exists(stem(2)));
  EXPECT_THAT(stems("modem"), ElementsAre(stem(1), stem(11), stem(12)));
}

TEST_F(KeepFirstTest, DroppedReportsDisplaceEachOther) {
  // 'S' a stored coredump, 'D' a report whose coredump the rate cap dropped, 'R' a report the
  // start-up scan found; at max_count 3.
  const struct {
    const char* reports;
    bool keep_first;
    std::vector<int> survivors;
  } cases[] = {
      {"SSDDD", false, {0, 1, 4}},  // each dropped report displaces the one before it
      {"SSSDD", false, {1, 2, 4}},  // none to displace yet: the oldest goes
      {"SSDS", false, {1, 2, 3}},   // a stored coredump still displaces the oldest
      {"DSSD", true, {0, 2, 3}},    // a dropped first capture stays under keep_first
      {"RRRDD", false, {1, 2, 4}},  // a restart starts afresh: stored reports were not dropped
  };
  int subsystem = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reports);
    startup_settings().keep_first = c.keep_first;
    const std::string sub = "sub" + std::to_string(subsystem++);
    const std::string kinds = c.reports;
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i] == 'R') {
        store_report(stem(static_cast<int>(i), sub), 1000 + static_cast<time_t>(i));
        EXPECT_TRUE(register_artifacts(crashinfo_file_name(stem(static_cast<int>(i), sub)),
                                       1000 + static_cast<int64_t>(i)));
      } else {
        EXPECT_TRUE(capture(static_cast<int>(i), sub, kinds[i] == 'D'));
      }
    }
    std::vector<int> left;
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (report_exists(stem(static_cast<int>(i), sub))) left.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(left, c.survivors);
    EXPECT_EQ(stems(sub).size(), 3u);
  }
}

TEST_F(ArtifactIndexTest, RegistrationTellsWhenItPrunedTheReportItself) {
  for (int i = 0; i < 3; ++i) {
    const std::string stem = "modem_2024-03-05_14-07-1" + std::to_string(i);
    store_report(stem, 2000 + i);
    EXPECT_TRUE(register_artifacts(crashinfo_file_name(stem), 2000 + i));
  }
  const std::string behind = "modem_2024-03-05_13-07-00";
  store_report(behind, 1000);
  // The heap holds 2000, 2001 and 2002, so a report of time 1000 is the oldest of four and is
  // pruned by its own registration.
  EXPECT_FALSE(register_capture(crashinfo_file_name(behind), 1000));
  EXPECT_FALSE(report_exists(behind));
  const std::string newer = "modem_2024-03-05_15-07-00";
  store_report(newer, 3000);
  // This registration prunes as well, but the victim is the report of time 2000, so the result is
  // true.
  EXPECT_TRUE(register_capture(crashinfo_file_name(newer), 3000));
  // True means only that this report wasn't pruned, not that it was indexed.
  EXPECT_TRUE(register_artifacts("crashinfo_modem.txt", 4000));  // not parsed: nothing pruned
}

}  // namespace
