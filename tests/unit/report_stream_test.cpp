#include "capture/report_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
  bool stalled = true;
  EXPECT_EQ(read_report(p.in, buf, sizeof(buf), /*begun=*/false, &stalled), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(stalled);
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
    bool stalled = true;
    EXPECT_EQ(read_report(p.in, buf, sizeof(buf), /*begun=*/true, &stalled), c.result);
    EXPECT_FALSE(stalled);
    writer.join();
  }
}

TEST(ReportStreamTest, FiveSecondsWithoutAByteIsAStall) {
  Pipe p;
  char buf[16];
  bool stalled = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_report(p.in, buf, sizeof(buf), /*begun=*/true, &stalled), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(stalled);
  // The wait ran its course rather than giving up early.
  EXPECT_GE(waited, std::chrono::milliseconds(kStretchWaitMs));
}

}  // namespace
