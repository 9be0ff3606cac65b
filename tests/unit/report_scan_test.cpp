#include "report/report_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// A stream while the daemon writes: a report of the same second replaces its files, each
// unlinked and created afresh, so its crashinfo file can be missing for a moment after the
// stream has listed it. Here it is removed as it is handed over, its coredump left in place.
TEST(ScanDumpDir, EachReportOnceWhileItsCrashinfoFileIsBeingReplaced) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("coredump").c_str(), 0755), 0);
  const std::string stems[] = {"modem_2024-03-05_14-07-09", "adsp_2024-03-05_14-07-10",
                               "gpu_2024-03-05_14-07-11"};
  for (const std::string& stem : stems) {
    write_file(dir.file("crashinfo_" + stem + ".txt"), "crash_reason: x\n");
    write_file(dir.file("coredump/coredump_" + stem + ".bin"), "body");
  }
  write_file(dir.file("coredump/coredump_wlan_2024-03-05_14-07-12.bin"), "alone");

  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "crashinfo files replaced meanwhile" : "nothing changes");
    std::map<std::string, int> seen;
    dump_dir_scan scan;
    ASSERT_TRUE(scan_dump_dir(
        dir.path(), 0, {},
        [&](const crash_report& report) {
          ++seen[report.stem];
          if (replacing && report.crashinfo.present) {
            (void)unlink(dir.file("crashinfo_" + report.stem + ".txt").c_str());
          }
          return true;
        },
        [](const std::string& line) { ADD_FAILURE() << line; }, &scan))
        << scan.error;
    EXPECT_EQ(seen, (std::map<std::string, int>{{stems[0], 1}, {stems[1], 1}, {stems[2], 1},
                                                {"wlan_2024-03-05_14-07-12", 1}}));
  }
}

}  // namespace
