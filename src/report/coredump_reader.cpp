/*
 * Copies a stored dump to a descriptor in chunks, so memory use does not grow with the size of the
 * dump. Each chunk read goes to emit either directly or through a zstd stream, and emit both
 * counts and writes. After the last read, the decompressing path drains the decoder and then
 * insists that the final frame was closed.
 */
#include "report/coredump_reader.h"

#include <android-base/unique_fd.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <zstd.h>

#include <memory>
#include <vector>

#include "platform/io.h"
#include "report/regular_file.h"

namespace {

constexpr size_t kBufferSize = 128 * 1024;

// Counts before writing, so *bytes includes a chunk whose write failed.
bool emit(int out_fd, const void* data, size_t size, uint64_t* bytes, std::string* error) {
  *bytes += size;
  if (out_fd < 0 || size == 0) return true;
  if (!write_fully(out_fd, data, size)) {
    *error = std::string("cannot write the dump: ") + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool copy_coredump(const std::string& dir, const std::string& path, bool compressed, bool raw,
                   int out_fd, uint64_t* bytes, std::string* error) {
  *bytes = 0;
  const auto fail = [error](const std::string& message) {
    *error = message;
    return false;
  };
  android::base::unique_fd fd;
  struct stat st;
  if (!open_regular_file(dir, path, "cannot open", &fd, &st, error)) return false;
  std::vector<char> in(kBufferSize);
  const bool decompress = compressed && !raw;
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(
      decompress ? ZSTD_createDStream() : nullptr, ZSTD_freeDStream);
  std::vector<char> out(decompress ? ZSTD_DStreamOutSize() : 0);
  if (decompress && !stream) {
    return fail("cannot decompress " + path + ": out of memory");
  }
  // 0 once a frame has ended exactly; a frame still open at the end of the file is incomplete.
  size_t frame_open = 0;
  bool any_input = false;
  for (;;) {
    const ssize_t n = read_retrying(fd.get(), in.data(), in.size());
    if (n < 0) {
      return fail("cannot read " + path + ": " + strerror(errno));
    }
    if (n == 0) break;
    any_input = true;
    if (!decompress) {
      if (!emit(out_fd, in.data(), static_cast<size_t>(n), bytes, error)) return false;
      continue;
    }
    ZSTD_inBuffer input = {in.data(), static_cast<size_t>(n), 0};
    // One input chunk can expand to many output buffers, so the decoder is called until it has
    // taken all of the input.
    while (input.pos < input.size) {
      ZSTD_outBuffer output = {out.data(), out.size(), 0};
      // Zero means the frame is finished and fully flushed; any other non-error value means more
      // is expected. Input after a finished frame starts a new one, so concatenated frames come
      // out as one dump.
      frame_open = ZSTD_decompressStream(stream.get(), &output, &input);
      if (ZSTD_isError(frame_open)) {
        return fail("cannot decompress " + path + ": " + ZSTD_getErrorName(frame_open));
      }
      if (!emit(out_fd, out.data(), output.pos, bytes, error)) return false;
    }
  }
  if (decompress) {
    // Flush what the decoder still holds for a frame whose input has all arrived.
    for (;;) {
      ZSTD_inBuffer input = {nullptr, 0, 0};
      ZSTD_outBuffer output = {out.data(), out.size(), 0};
      if (frame_open == 0 || !any_input) break;
      frame_open = ZSTD_decompressStream(stream.get(), &output, &input);
      if (ZSTD_isError(frame_open)) {
        return fail("cannot decompress " + path + ": " + ZSTD_getErrorName(frame_open));
      }
      if (!emit(out_fd, out.data(), output.pos, bytes, error)) return false;
      // With no input left, a call that yields nothing shows the decoder is waiting for bytes that
      // the file lacks; going on would not end.
      if (output.pos == 0) break;
    }
    // any_input is tested too because frame_open starts at 0, which would let an empty file pass
    // as a complete frame.
    if (!any_input || frame_open != 0) {
      return fail(path + ": the zstd frame is incomplete (" + std::to_string(*bytes) +
                     " bytes decompressed)");
    }
  }
  return true;
}
