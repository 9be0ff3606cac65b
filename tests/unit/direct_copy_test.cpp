#include "capture/direct_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "capture/coredump_file.h"
#include "platform/settings.h"
#include "test_support.h"

namespace {

std::string body_of(size_t size) {
  std::string body(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    body[i] = static_cast<char>(x);
  }
  return body;
}

// The setting on for one test.
struct direct_setting {
  explicit direct_setting(bool on) { startup_settings().direct_io = on; }
  ~direct_setting() { startup_settings().direct_io = false; }
};

uint64_t size_of(int fd) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  return static_cast<uint64_t>(st.st_size);
}

// True when the scratch directory's file system takes direct I/O at all.
bool direct_capable(const ScratchDir& dir) {
  coredump_file probe;
  const direct_setting on(true);
  EXPECT_TRUE(coredump_open(&probe, dir.file("probe.bin"), false, 0));
  return probe.direct.mode == direct_mode::waiting;
}

struct copy_case {
  const char* what;
  size_t size;
  size_t chunk;
};

class DirectCopyTest : public ::testing::TestWithParam<copy_case> {};

// The file as the capture writes it, with the direct path on: the same bytes, the file cut back to
// them, and at every step the bytes the space guard is told are in the buffers and the file's size
// bound the bytes taken.
TEST_P(DirectCopyTest, CopyIsByteForByteAndTheGuardCountsWhatWasTaken) {
  ScratchDir dir;
  if (!direct_capable(dir)) GTEST_SKIP() << "the scratch file system reports no direct-I/O alignment";
  const copy_case& c = GetParam();
  const std::string body = body_of(c.size);
  const direct_setting on(true);
  coredump_file file;
  ASSERT_TRUE(coredump_open(&file, dir.file("core.bin"), false, 0));
  bool went_direct = false;
  for (size_t off = 0; off < body.size(); off += c.chunk) {
    const size_t n = std::min(c.chunk, body.size() - off);
    ASSERT_TRUE(coredump_append(&file, body.data() + off, n));
    went_direct |= file.direct.mode == direct_mode::on;
    // What left the buffers lies within the file's size, which runs at most a stretch ahead.
    const uint64_t in_buffers = coredump_in_buffers(file);
    ASSERT_LE(in_buffers, kDirectBufferSize) << off;
    EXPECT_GE(size_of(file.fd.get()), file.file_bytes - in_buffers) << off;
    EXPECT_LE(size_of(file.fd.get()), file.file_bytes - in_buffers + kWritebackStretch) << off;
  }
  // Past the first stretch, from the next aligned offset on; a small body never changes mode.
  EXPECT_EQ(went_direct, c.size > kWritebackStretch);
  ASSERT_TRUE(coredump_finish(&file));
  ASSERT_TRUE(coredump_sync(&file));
  EXPECT_EQ(size_of(file.fd.get()), body.size());
  EXPECT_EQ(fcntl(file.fd.get(), F_GETFL) & O_DIRECT, 0);
  EXPECT_TRUE(read_file(file.path) == body);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DirectCopyTest,
    ::testing::Values(copy_case{"one_stretch_and_a_byte", (8 << 20) + 1, 131072},
                      copy_case{"whole_buffers_only", 12 << 20, 131072},
                      copy_case{"odd_chunks_and_a_tail", (21 << 20) + 777, 100003},
                      copy_case{"small", 300000, 131072}),
    [](const ::testing::TestParamInfo<copy_case>& info) { return std::string(info.param.what); });

TEST(DirectCopyOffTest, WithoutTheSettingTheFileNeverRunsAhead) {
  ScratchDir dir;
  const direct_setting off(false);
  const std::string body = body_of(12 << 20);
  coredump_file file;
  ASSERT_TRUE(coredump_open(&file, dir.file("core.bin"), false, 0));
  for (size_t off = 0; off < body.size(); off += 131072) {
    ASSERT_TRUE(coredump_append(&file, body.data() + off, 131072));
    EXPECT_EQ(file.direct.mode, direct_mode::off);
    EXPECT_EQ(size_of(file.fd.get()), file.file_bytes);
  }
  ASSERT_TRUE(coredump_finish(&file));
  ASSERT_TRUE(coredump_sync(&file));
  EXPECT_TRUE(read_file(file.path) == body);
}

TEST(DirectCopyOffTest, ACompressedFileNeverTakesThePath) {
  ScratchDir dir;
  const direct_setting on(true);
  coredump_file file;
  ASSERT_TRUE(coredump_open(&file, dir.file("core.bin.zst"), true, 1));
  EXPECT_EQ(file.direct.mode, direct_mode::off);
}

}  // namespace
