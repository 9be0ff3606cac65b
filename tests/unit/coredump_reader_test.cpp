/*
 * Checks copy_coredump, which copies a stored coredump to a descriptor and decompresses it on the
 * way unless raw output is asked for. Each test writes its content to a file in a scratch
 * directory, runs the copy into a second file and compares the bytes, the byte count and the error
 * text. With -1 as the output descriptor the same call only counts. Damaged input must report
 * failure, even after part of the data has been written.
 */
#include "report/coredump_reader.h"

#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <random>
#include <string>

#include "test_support.h"

namespace {

std::string compress(const std::string& data, int level = 1) {
  // Streamed, as the daemon writes it: the frame header carries no content size.
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_inBuffer in = {data.data(), data.size(), 0};
  ZSTD_outBuffer o = {out.data(), out.size(), 0};
  // With ZSTD_e_end the return value is the amount still to be flushed, so zero means that the
  // frame is complete. The buffer is larger than ZSTD_compressBound, so it cannot fill up and
  // stall the loop.
  size_t left;
  do {
    left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
  } while (left != 0 && !ZSTD_isError(left));
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

// Two of three bytes stay zero and the third is 0 to 6. The generator has a fixed seed, so equal
// sizes give equal bodies.
std::string body(size_t size) {
  std::string s(size, '\0');
  std::mt19937 rng(7);
  for (size_t i = 0; i < size; i += 3) s[i] = static_cast<char>(rng() % 7);  // compressible
  return s;
}

// copy_coredump's three results together.
struct copy_result {
  bool ok = false;
  uint64_t bytes = 0;
  std::string error;
};

class CoredumpReaderTest : public ::testing::Test {
 protected:
  // Reads a file that is already in place. The result starts with zero bytes and no error, so old
  // values cannot pass for new ones.
  copy_result copy_from(const std::string& path, bool compressed, bool raw, int out_fd) {
    copy_result r;
    r.ok = copy_coredump(dir_.path(), path, compressed, raw, out_fd, &r.bytes, &r.error);
    return r;
  }
  // What copy_coredump writes for the file holding content.
  copy_result copy(const std::string& content, bool compressed, bool raw, std::string* out) {
    write_file(dir_.file("in"), content);
    const std::string out_path = dir_.file("out");
    // A test may call this several times, and O_TRUNC keeps the tail of a longer earlier output
    // from showing up in the next one.
    android::base::unique_fd fd(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    copy_result r = copy_from(dir_.file("in"), compressed, raw, fd.get());
    *out = read_file(out_path);
    return r;
  }
  ScratchDir dir_;
};

TEST_F(CoredumpReaderTest, DecompressesBodiesOfEverySize) {
  // The last size is 655377 bytes, five blocks of 131072 and 17 more. Size 0 is a complete frame
  // with an empty body and must succeed, unlike the empty file further down.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{131072 * 5 + 17}}) {
    SCOPED_TRACE(size);
    const std::string dump = body(size);
    std::string out;
    copy_result r = copy(compress(dump), true, false, &out);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytes, size);
    EXPECT_TRUE(out == dump);
    // Counting alone gives the same size.
    const copy_result counted = copy_from(dir_.file("in"), true, false, -1);
    EXPECT_TRUE(counted.ok);
    EXPECT_EQ(counted.bytes, size);
  }
}

TEST_F(CoredumpReaderTest, RawAndUncompressedAreCopiedAsStored) {
  const std::string dump = body(300000);
  const std::string frame = compress(dump);
  std::string out;
  // Raw wins over compressed: the frame comes out as stored, without being decoded.
  ASSERT_TRUE(copy(frame, true, true, &out).ok);
  EXPECT_TRUE(out == frame);
  ASSERT_TRUE(copy(dump, false, false, &out).ok);
  EXPECT_TRUE(out == dump);
}

TEST_F(CoredumpReaderTest, IncompleteFramesAreErrors) {
  const std::string dump = body(500000);
  const std::string frame = compress(dump);
  std::string out;
  // A frame still being written, or cut short: what decompressed is written, then an error.
  copy_result r = copy(frame.substr(0, frame.size() / 2), true, false, &out);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("incomplete"), std::string::npos) << r.error;
  // After a failure the count still equals what reached the output, and that is an exact prefix of
  // the dump. How long the prefix is depends on how much zstd could decode, so no length is
  // checked.
  EXPECT_EQ(r.bytes, out.size());
  EXPECT_TRUE(dump.compare(0, out.size(), out) == 0);
  // An empty file holds no frame at all, which is an error and not an empty dump.
  r = copy("", true, false, &out);
  EXPECT_FALSE(r.ok);
  r = copy("not a zstd frame at all", true, false, &out);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot decompress"), std::string::npos) << r.error;
  // The open failure is passed on with the system's own error text.
  r = copy_from(dir_.file("missing"), true, false, -1);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
}

}  // namespace
