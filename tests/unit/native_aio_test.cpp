/*
 * Exercises the native AIO wrappers against a real kernel context: one case queues two writes and
 * reaps both, the other submits to a descriptor that cannot be open. Each case sizes its context
 * to the writes it submits and destroys it at the end.
 */
#include "platform/native_aio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// qemu-user has no native AIO: io_setup fails with ENOSYS there.
#define SETUP_OR_SKIP(events, context)                                          \
  do {                                                                          \
    if (!aio_setup(events, context)) {                                          \
      if (errno == ENOSYS) GTEST_SKIP() << "no native AIO here (qemu-user)";    \
      FAIL() << strerror(errno);                                                \
    }                                                                           \
  } while (0)

TEST(NativeAioTest, AWriteIsQueuedAndItsCompletionCarriesItsTagAndCount) {
  aio_context_t context = 0;
  // Expanded in the test body itself, since both the skip and the failure return from the
  // enclosing function.
  SETUP_OR_SKIP(2, &context);
  char path[] = "/tmp/trvx-aio-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Both strings must outlive the reaping loop, as the kernel may read their bytes until the write
  // completes.
  const std::string first = "direct", second = "ly";
  ASSERT_TRUE(aio_submit_write(context, fd, first.data(), first.size(), 0, 1));
  ASSERT_TRUE(aio_submit_write(context, fd, second.data(), second.size(), first.size(), 7));
  uint64_t tags = 0;
  for (int i = 0; i < 2; ++i) {
    struct io_event event = {};
    ASSERT_TRUE(aio_reap(context, &event));
    // Completions may come in either order, so the tag picks the expected count.
    EXPECT_EQ(event.res, event.data == 1 ? 6 : 2);
    tags += event.data;
  }
  // 1 + 7; reaping one event twice would give 2 or 14.
  EXPECT_EQ(tags, 8u);
  aio_destroy(context);
  char back[8] = {};
  EXPECT_EQ(pread(fd, back, sizeof(back), 0), 8);
  EXPECT_EQ(std::string(back, 8), "directly");
  close(fd);
  unlink(path);
}

TEST(NativeAioTest, ASubmitToABadDescriptorFailsWithErrno) {
  aio_context_t context = 0;
  SETUP_OR_SKIP(1, &context);
  errno = 0;
  EXPECT_FALSE(aio_submit_write(context, -1, "x", 1, 0, 0));
  EXPECT_EQ(errno, EBADF);
  aio_destroy(context);
}

}  // namespace
