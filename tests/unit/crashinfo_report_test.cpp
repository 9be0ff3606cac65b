/*
 * Runs generate_crashinfo on hand-built captures and checks what it leaves behind: the text file,
 * the timestamp property, the log records and the entry in artifact_index. The fixture points the
 * dump directory and the property directory at scratch directories, so each effect can be read
 * back as a file. Most cases vary only the capture's flags and byte counts and compare the whole
 * file, which fixes the order of the lines too. The last test calls write_token directly on a pipe
 * to reach its write errors.
 */
#include "capture/crashinfo_report.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/config.h"
#include "retention/artifact_index.h"
#include "retention/artifact_names.h"
#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr char kStamp[] = "_2024-03-05_14-07-09";
// The subsystem followed by kStamp; the crashinfo file name and the index entry are both built on
// it.
constexpr char kStem[] = "modem_2024-03-05_14-07-09";

// The capture of node trvx_modem at kStamp with this reason, its body read whole.
capture_state capture_with_reason(const std::string& reason) {
  capture_state c;
  c.node_name = "trvx_modem";
  c.subsystem = "modem";
  // The same moment as kStamp in UTC: 1709596800 is midnight of 2024-03-05, and 14:07:09 adds
  // 50829 seconds.
  c.capture_time = 1709647629;
  c.time_stamp = kStamp;
  c.stem = kStem;
  // Exactly the eight letters, without the literal's terminating NUL.
  memcpy(c.header.magic, "crashnfo", 8);
  // The bound keeps an overlong reason inside the header field; a reason that fills the field is
  // stored without a NUL.
  memcpy(c.header.reason, reason.data(), std::min(reason.size(), sizeof(c.header.reason)));
  return c;
}

// On this host there is no /sys/class/trevanolix: the count line is always left out here,
// and the tests against the simulated driver cover it.
class CrashinfoReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The index and the settings outlive a single test, so entries from an earlier one would break
    // the count and empty checks.
    artifact_index.clear();
    startup_settings().dump_dir = dir_.path();
    startup_settings().max_count = 10;
    setenv("TREVANOLIX_PROPERTY_DIR", props_.path().c_str(), 1);
    // Fixes the mode of new files whatever mask the runner has: 0740 & ~0133 is 0640.
    old_mask_ = umask(0133);
  }
  void TearDown() override {
    // The mask belongs to the whole process, so it is put back for the tests that follow.
    umask(old_mask_);
    unsetenv("TREVANOLIX_PROPERTY_DIR");
  }
  void generate(const std::string& reason) {
    generate_crashinfo(capture_with_reason(reason));
  }
  std::string property() { return read_file(props_.file(kTimestampProperty)); }
  std::string crashinfo() { return crashinfo_path(kStem); }

  ScratchDir dir_;
  ScratchDir props_;
  LogCapture log_;
  mode_t old_mask_;
};

TEST_F(CrashinfoReportTest, WritesPublishesAndRegisters) {
  // 44 bytes against the 28 of the new content: without truncation on open, the last 16 would
  // remain behind the reason line.
  write_file(crashinfo(), "an older, much longer file of the same name\n");
  generate("Watchdog bite");
  EXPECT_EQ(read_file(crashinfo()), "crash_reason: Watchdog bite\n");
  EXPECT_EQ(property(), kStamp);
  // The exact list also fixes the order: the count is read and found empty before the artifact is
  // registered.
  EXPECT_THAT(log_.messages(),
              ElementsAre("generate crashinfo, dev: trvx_modem time: _2024-03-05_14-07-09",
                          "sysfs_node: /sys/class/trevanolix/trvx_modem/report_count, value: ",
                          "empty token: crash_count",
                          "register_artifacts: crashinfo_modem_2024-03-05_14-07-09.txt subsystem: modem"));
  ASSERT_EQ(artifact_index.count("modem"), 1u);
  EXPECT_EQ(artifact_index["modem"].top().stem, kStem);
  EXPECT_EQ(artifact_index["modem"].top().time, 1709647629);

  // Only a new file gets 0740 under the mask, that is 0640.
  ASSERT_EQ(unlink(crashinfo().c_str()), 0);
  generate("again");
  struct stat st;
  ASSERT_EQ(stat(crashinfo().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CrashinfoReportTest, CutAndStoppedCapturesAddTheirLinesInOrder) {
  const struct {
    const char* what;
    bool cut;
    bool stopped;
    bool dropped;
    std::string content;
  } cases[] = {
      {"stopped", false, true, false, "crash_reason: r\ncapture_stopped: 1048576 of 209715200\n"},
      {"cut and stopped", true, true, false,
       "crash_reason: r\ncoredump_kept: 4096 of 1048576\ncapture_stopped: 1048576 of 209715200\n"},
      {"stopped and dropped", false, true, true,
       "crash_reason: r\ncapture_stopped: 1048576 of 209715200\ncoredump_dropped: rate limit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture_state capture = capture_with_reason("r");
    // 200 << 20 is 209715200, the announced size in the capture_stopped line.
    capture.header.coredump_size = 200u << 20;
    capture.read = 1 << 20;
    // Set in every case, yet it may show only where cut is true, as "4096 of 1048576".
    capture.kept = 4096;
    capture.cut = c.cut;
    capture.stopped = c.stopped;
    capture.dropped = c.dropped;
    EXPECT_TRUE(generate_crashinfo(capture));
    // Every case writes the same path, so this also shows that nothing of the previous case's
    // lines survives.
    EXPECT_EQ(read_file(crashinfo()), c.content);
  }
}

// HELD of ANNOUNCED, unless a line before already says why the coredump is smaller.
TEST_F(CrashinfoReportTest, ShortCoredumpLineWhenNothingElseSaysWhy) {
  const struct {
    const char* what;
    // Compared with the announced 1000: 999 gives a short line, 1000 and 1500 give none.
    uint64_t held;
    bool cut;
    bool stopped;
    bool dropped;
    std::string extra_lines;
  } cases[] = {
      {"nothing held", 0, false, false, false, "coredump_short: 0 of 1000\n"},
      {"one byte short", 999, false, false, false, "coredump_short: 999 of 1000\n"},
      {"whole", 1000, false, false, false, ""},
      {"longer", 1500, false, false, false, ""},
      {"cut", 10, true, false, false, "coredump_kept: 10 of 20\n"},
      {"stopped", 10, false, true, false, "capture_stopped: 20 of 1000\n"},
      {"dropped", 0, false, false, true, "coredump_dropped: rate limit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture_state capture = capture_with_reason("r");
    capture.header.coredump_size = 1000;
    // Differs from kept and from the announced size so that a swapped number shows: cut prints 10
    // of 20, stopped prints 20 of 1000.
    capture.read = 20;
    capture.kept = 10;
    capture.held = c.held;
    capture.cut = c.cut;
    capture.stopped = c.stopped;
    capture.dropped = c.dropped;
    EXPECT_TRUE(generate_crashinfo(capture));
    EXPECT_EQ(read_file(crashinfo()), "crash_reason: r\n" + c.extra_lines);
    EXPECT_EQ(property(), kStamp);
  }
}

TEST_F(CrashinfoReportTest, ReasonIsCopiedByteForByte) {
  // A long reason with no line feed of its own; all 256 characters must arrive, followed by the
  // writer's single line feed.
  const std::string full(256, 'r');
  const struct {
    std::string reason;
    std::string line;
  } cases[] = {
      {"line one\nline two", "crash_reason: line one\nline two\n"},
      {full, "crash_reason: " + full + "\n"},
      {"tab\there: colon", "crash_reason: tab\there: colon\n"},
  };
  for (const auto& c : cases) {
    generate(c.reason);
    EXPECT_EQ(read_file(crashinfo()), c.line);
  }
}

TEST_F(CrashinfoReportTest, EmptyReasonDoesNothingElse) {
  // A known old value tells an untouched property from one that was cleared or rewritten.
  write_file(props_.file(kTimestampProperty), "_previous");
  generate("");
  // The only record: the function gives up before it logs the "generate crashinfo" line.
  EXPECT_THAT(log_.messages(), ElementsAre("invalid crashinfo data"));
  EXPECT_EQ(log_.records()[0].severity, android::base::ERROR);
  EXPECT_EQ(property(), "_previous");
  EXPECT_FALSE(file_exists(crashinfo()));
  EXPECT_TRUE(artifact_index.empty());
}

TEST_F(CrashinfoReportTest, FileThatCannotBeCreatedIsNeitherAnnouncedNorRegistered) {
  write_file(props_.file(kTimestampProperty), "_previous");
  // This directory is never created, so opening the file fails with ENOENT, the "No such file or
  // directory" below.
  startup_settings().dump_dir = dir_.file("gone");
  generate("Watchdog bite");
  EXPECT_EQ(property(), "_previous");
  EXPECT_THAT(log_.messages(),
              ElementsAre("generate crashinfo, dev: trvx_modem time: _2024-03-05_14-07-09",
                          "unable to create crashinfo file:" + crashinfo() +
                              ": No such file or directory"));
  EXPECT_TRUE(artifact_index.empty());
}

TEST_F(CrashinfoReportTest, WriteTokenLinesAndFailures) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  write_token(fds[1], "crash_count", "7\n");
  write_token(fds[1], "crash_count", "");
  char buf[64] = {};
  // "crash_count: " is 13 bytes, the value 2 and the added line feed 1, which makes 16. The empty
  // value therefore wrote nothing, not even its token.
  ASSERT_EQ(read(fds[0], buf, sizeof(buf)), 16);
  EXPECT_STREQ(buf, "crash_count: 7\n\n");

  // With the only read end closed, each later write fails with EPIPE.
  close(fds[0]);
  struct sigaction ignore = {};
  // By default SIGPIPE would end the test process before write could return the error that is to
  // be logged.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  write_token(fds[1], "crash_reason", "x");
  // Every value is escaped in the record: a reason's controls, the counter's line feed.
  write_token(fds[1], "crash_reason", "x\x1b[2J\nline");
  write_token(fds[1], "crash_count", "7\n");
  (void)sigaction(SIGPIPE, &previous, nullptr);
  close(fds[1]);
  EXPECT_THAT(log_.messages(),
              ElementsAre("empty token: crash_count",
                          "error on write. token: crash_reason, value:x: Broken pipe",
                          "error on write. token: crash_reason, value:x\\x1B[2J\\x0Aline: Broken pipe",
                          "error on write. token: crash_count, value:7\\x0A: Broken pipe"));
}

}  // namespace
