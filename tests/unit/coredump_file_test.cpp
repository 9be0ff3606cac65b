/*
 * Writes bodies through the coredump writer, raw and as zstd, and checks that the same bytes come
 * back. The calls go in the order open, append per chunk, finish, sync, and only then is the file
 * compared with the writer's own byte count. Compressed output is decoded with the zstd library
 * directly, so it has to be a standard frame.
 */
#include "capture/coredump_file.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "test_support.h"

namespace {

// Either xorshift output, which hardly compresses, or runs of 4096 equal bytes cycling through 0
// to 6. The seed is fixed, so both kinds are the same on each run.
std::string body_of(size_t size, bool random) {
  std::string body(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    body[i] = random ? static_cast<char>(x) : static_cast<char>((i / 4096) % 7);
  }
  return body;
}

std::string decompress(const std::string& frame) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string out;
  ZSTD_inBuffer in = {frame.data(), frame.size(), 0};
  char buf[65536];
  // Starts nonzero because zero is zstd's sign for a completed frame, and none has been decoded
  // yet.
  size_t left = 1;
  while (in.pos < in.size || left != 0) {
    ZSTD_outBuffer o = {buf, sizeof(buf), 0};
    left = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(left)) {
      out = "error: " + std::string(ZSTD_getErrorName(left));
      break;
    }
    out.append(buf, o.pos);
    // With no input left and no output produced, a cut-off frame would loop forever. It ends here
    // with a short result, which the callers' comparison then rejects.
    if (o.pos == 0 && in.pos == in.size) break;
  }
  ZSTD_freeDCtx(d);
  return out;
}

// Writes body in 128 KiB chunks, as the capture does, and returns the file's bytes.
std::string write_through(const std::string& path, const std::string& body, bool compressed,
                          int level = 1) {
  coredump_file file;
  EXPECT_TRUE(coredump_open(&file, path, compressed, level));
  for (size_t off = 0; off < body.size(); off += 131072) {
    const size_t n = std::min<size_t>(131072, body.size() - off);
    // The file may grow by no more than coredump_growth_bound gives for the chunk, checked on each
    // append.
    const uint64_t before = file.file_bytes;
    EXPECT_TRUE(coredump_append(&file, body.data() + off, n));
    EXPECT_LE(file.file_bytes - before, coredump_growth_bound(file, n));
  }
  // A zstd stream can hold data back until its frame is ended, so size and contents are compared
  // only after this call.
  EXPECT_TRUE(coredump_finish(&file));
  EXPECT_TRUE(coredump_sync(&file));
  struct stat st;
  EXPECT_EQ(fstat(file.fd.get(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), file.file_bytes);
  return read_file(path);
}

TEST(CoredumpFileTest, BodiesComeBackByteForByte) {
  ScratchDir dir;
  // The third size is 9449529 bytes: 72 full chunks of 131072 and a last one of 12345, so a
  // partial final chunk is covered too.
  const struct {
    const char* what;
    size_t size;
    bool random;
  } cases[] = {
      {"empty", 0, false},
      {"smaller than a buffer", 1000, false},
      {"many buffers, past a writeback stretch", (9 << 20) + 12345, false},
      {"incompressible", 3 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = body_of(c.size, c.random);
    EXPECT_TRUE(write_through(dir.file("raw.bin"), body, false) == body);
    const std::string frame = write_through(dir.file("dump.bin.zst"), body, true);
    EXPECT_TRUE(decompress(frame) == body);
    // A content size in the frame, if any, is the real one, never an announced one.
    const unsigned long long content = ZSTD_getFrameContentSize(frame.data(), frame.size());
    EXPECT_TRUE(content == ZSTD_CONTENTSIZE_UNKNOWN || content == body.size());
  }
}

TEST(CoredumpFileTest, ALevelAboveOneStillGivesAStandardFrame) {
  ScratchDir dir;
  const std::string body = body_of(1 << 20, false);
  const std::string frame = write_through(dir.file("dump.bin.zst"), body, true, 19);
  EXPECT_TRUE(decompress(frame) == body);
  // The body is long runs of equal bytes, so staying below a tenth of 1 MiB, 104857 bytes, is easy
  // for a real compressor and impossible for stored data.
  EXPECT_LT(frame.size(), body.size() / 10);
}

}  // namespace
