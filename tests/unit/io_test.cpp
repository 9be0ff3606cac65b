#include "platform/io.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

void on_alarm(int) {}

// A blocking pipe whose writer is interrupted over and over by a timer signal without
// SA_RESTART: write() then returns short counts or fails with EINTR, and every byte must
// still arrive once, in order.
TEST(IoTest, WriteFullyCompletesShortAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);

  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 13));

  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof(chunk))) != 0) {
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
    }
  });

  struct itimerval timer = {{0, 200}, {0, 200}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const bool ok = write_fully(fds[1], data.data(), data.size());
  struct itimerval off = {};
  (void)setitimer(ITIMER_REAL, &off, nullptr);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  (void)sigaction(SIGALRM, &previous, nullptr);

  EXPECT_TRUE(ok);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(IoTest, WriteFullyReportsAFailureWithErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  errno = 0;
  EXPECT_FALSE(write_fully(fds[1], "abc", 3));
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  (void)sigaction(SIGPIPE, &previous, nullptr);
}

TEST(IoTest, PwriteFullyWritesAtTheOffsetAndLeavesThePosition) {
  char path[] = "/tmp/trvx-io-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_fully(fd, "0123456789", 10));
  EXPECT_TRUE(pwrite_fully(fd, "abc", 3, 4));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
  EXPECT_TRUE(pwrite_fully(fd, "xy", 2, 12));  // past the end: a hole of two zero bytes
  char back[14] = {};
  EXPECT_EQ(pread(fd, back, sizeof(back), 0), 14);
  EXPECT_EQ(std::string(back, 14), std::string("0123abc789\0\0xy", 14));
  close(fd);
  unlink(path);
}

}  // namespace
