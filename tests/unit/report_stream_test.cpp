#include "capture/report_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/stop_signals.h"

namespace {

// A non-blocking pipe: the reader's end sees EAGAIN until the writer sends.
struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) abort();
    in = fds[0];
    out = fds[1];
  }
  ~Pipe() {
    close(in);
    if (out >= 0) close(out);
  }
  int in;
  int out;
};

TEST(ReportStreamTest, NothingYetReadIsFinalAtOnce) {
  Pipe p;
  char buf[16];
  report_waits waits;
  EXPECT_EQ(read_report(p.in, buf, sizeof(buf), /*begun=*/false, &waits), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(waits.stalled);
  EXPECT_EQ(waits.waited_ms, 0);
}

TEST(ReportStreamTest, BegunReportWaitsForTheNextStretch) {
  const struct {
    const char* what;
    int delay_ms;
    bool end;  // the writer closes instead of sending
    ssize_t result;
  } cases[] = {
      {"a stretch after a pause", 200, false, 5},
      {"the end after a pause", 200, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe p;
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      if (c.end) {
        close(p.out);
        p.out = -1;
      } else {
        ASSERT_EQ(write(p.out, "hello", 5), 5);
      }
    });
    char buf[16];
    report_waits waits;
    EXPECT_EQ(read_report(p.in, buf, sizeof(buf), /*begun=*/true, &waits), c.result);
    EXPECT_FALSE(waits.stalled);
    EXPECT_GE(waits.waited_ms, c.delay_ms - 10);
    writer.join();
  }
}

TEST(ReportStreamTest, FiveSecondsWithoutAByteIsAStall) {
  Pipe p;
  char buf[16];
  report_waits waits;
  waits.allowance_ms = 60000;  // a single wait still ends after kStretchWaitMs
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_report(p.in, buf, sizeof(buf), /*begun=*/true, &waits), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(waits.stalled);
  // The wait ran its course rather than giving up early.
  EXPECT_GE(waited, std::chrono::milliseconds(kStretchWaitMs));
}

TEST(ReportStreamTest, WaitsEndWhenThePartsAllowanceIsSpent) {
  const struct {
    const char* what;
    int64_t allowance_ms;
    int64_t waited_ms;
    int64_t expect_ms;  // how long the read waits
  } cases[] = {
      {"some left", 5000, 4700, 300},
      {"spent", 5000, 5000, 0},
      {"overspent", 5000, 7000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe p;
    char buf[16];
    report_waits waits;
    waits.allowance_ms = c.allowance_ms;
    waits.waited_ms = c.waited_ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_report(p.in, buf, sizeof(buf), /*begun=*/true, &waits), -1);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(waits.stalled);
    EXPECT_GE(waited.count(), c.expect_ms);
    EXPECT_LT(waited.count(), c.expect_ms + 1000);
    EXPECT_NEAR(waits.waited_ms, c.waited_ms + waited.count(), 2);
  }
}

// A SIGTERM pending while held: the wait sees it and the read ends as the data would once the
// grace has passed; afterwards the signal is discarded, not delivered.
TEST(ReportStreamTest, PendingStopEndsTheReadAfterItsGrace) {
  setup_stop_signals();
  for (bool begun : {true, false}) {
    SCOPED_TRACE(begun ? "in a wait" : "before the read");
    Pipe p;
    hold_stop_signals();
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(getpid(), SIGTERM);
    });
    char buf[16];
    report_waits waits;
    waits.allowance_ms = 60000;
    const auto start = std::chrono::steady_clock::now();
    ssize_t n = read_report(p.in, buf, sizeof(buf), begun, &waits);
    if (!begun) {
      EXPECT_EQ(n, -1);  // nothing begun: EAGAIN is final at once
      stopper.join();
      // The check between two reads notes the stop; the grace counts from there.
      EXPECT_GT(stop_grace_left_ms(), kStopGraceMs - 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(kStopGraceMs + 50));
      n = read_report(p.in, buf, sizeof(buf), begun, &waits);
    } else {
      stopper.join();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(errno, EINTR);
    EXPECT_TRUE(waits.stopped);
    EXPECT_FALSE(waits.stalled);
    EXPECT_GE(waited, std::chrono::milliseconds(100 + kStopGraceMs - 10));
    EXPECT_LT(waited, std::chrono::milliseconds(100 + kStopGraceMs + 1000));
    signal(SIGTERM, SIG_IGN);  // drops the pending signal
    release_stop_signals();
    signal(SIGTERM, SIG_DFL);
  }
}

}  // namespace
