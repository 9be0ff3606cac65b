#include "capture/coredump_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <zstd.h>

#include "capture/fresh_file.h"
#include "platform/io.h"
#include "platform/settings.h"
#include "retention/artifact_dirs.h"

namespace {

constexpr mode_t kCoredumpFileMode = 0644;

constexpr size_t kFrameBufferSize = 131072 + 4096;  // more than one block's output
alignas(4096) char frame_buffer[kFrameBufferSize];

// Hands full stretches to the disk. The stretch before the newest is waited for and dropped
// from the cache, so at most two stretches plus the unfinished one are cached or dirty.
void push_stretches(coredump_file* file) {
  while (file->file_bytes - file->pushed >= kWritebackStretch) {
    const off64_t start = static_cast<off64_t>(file->pushed);
    (void)sync_file_range(file->fd.get(), start, kWritebackStretch, SYNC_FILE_RANGE_WRITE);
    if (file->pushed >= kWritebackStretch) {
      const off64_t previous = start - static_cast<off64_t>(kWritebackStretch);
      (void)sync_file_range(file->fd.get(), previous, kWritebackStretch,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                SYNC_FILE_RANGE_WAIT_AFTER);
      (void)posix_fadvise(file->fd.get(), previous, kWritebackStretch, POSIX_FADV_DONTNEED);
    }
    file->pushed += kWritebackStretch;
  }
}

bool write_out(coredump_file* file, const char* data, size_t count) {
  if (!write_fully(file->fd.get(), data, count)) return false;
  file->file_bytes += count;
  push_stretches(file);
  return true;
}

// An uncompressed file's bytes: the first stretch, and the few bytes up to the next aligned
// offset, through the page cache; then the direct path, if the file has one.
bool write_plain(coredump_file* file, const char* data, size_t count) {
  if (file->direct.mode == direct_mode::waiting && file->file_bytes >= kWritebackStretch) {
    const uint64_t misaligned = file->file_bytes % kDirectAlign;
    const size_t lead =
        misaligned == 0 ? 0 : std::min<size_t>(count, static_cast<size_t>(kDirectAlign - misaligned));
    if (lead > 0 && !write_out(file, data, lead)) return false;
    data += lead;
    count -= lead;
    if (count == 0) return true;
    direct_begin(&file->direct, file->fd.get(), file->path, file->file_bytes);
  }
  if (file->direct.mode != direct_mode::on) return write_out(file, data, count);
  const bool ok = direct_append(&file->direct, file->fd.get(), file->path, data, count);
  if (ok) file->file_bytes += count;
  // Fallen back: buffered stretches are pushed again from the next whole one on.
  if (file->direct.mode != direct_mode::on) file->pushed = file->file_bytes - file->file_bytes % kWritebackStretch;
  return ok;
}

// Runs the compressor over input until the flush or the end of the frame is complete, and
// writes what it produces.
bool compress(coredump_file* file, const char* data, size_t count, ZSTD_EndDirective mode) {
  ZSTD_inBuffer in = {data, count, 0};
  for (;;) {
    ZSTD_outBuffer out = {frame_buffer, sizeof(frame_buffer), 0};
    const size_t left = ZSTD_compressStream2(file->compressor.get(), &out, &in, mode);
    if (ZSTD_isError(left)) {
      errno = EIO;
      return false;
    }
    if (out.pos > 0 && !write_out(file, frame_buffer, out.pos)) return false;
    if (left == 0) return true;
  }
}

}  // namespace

void compressor_deleter::operator()(ZSTD_CCtx_s* compressor) const {
  (void)ZSTD_freeCCtx(compressor);
}

bool coredump_open(coredump_file* file, const std::string& path, bool compressed, int level) {
  file->path = path;
  file->compressed = compressed;
  file->file_bytes = 0;
  file->pushed = 0;
  file->compressor.reset();
  if (compressed) {
    file->compressor.reset(ZSTD_createCCtx());
    if (file->compressor == nullptr) {
      errno = ENOMEM;
      return false;
    }
    (void)ZSTD_CCtx_setParameter(file->compressor.get(), ZSTD_c_compressionLevel, level);
    (void)ZSTD_CCtx_setParameter(file->compressor.get(), ZSTD_c_checksumFlag, 1);
  }
  // The directory of the file (coredump/) is opened for this file alone and never through a
  // symlink; the file is created afresh in it.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const android::base::unique_fd dir_fd = open_directory_nofollow(dir.c_str());
  if (dir_fd.get() < 0) return false;
  file->fd.reset(create_fresh_file(dir_fd.get(), path.substr(slash + 1), kCoredumpFileMode, path));
  if (file->fd.get() < 0) return false;
  direct_prepare(&file->direct, file->fd.get(), settings().direct_io && !compressed);
  return true;
}

uint64_t coredump_growth_bound(const coredump_file& file, size_t count) {
  if (!file.compressed) return count;
  // Flushed after every chunk, so nothing is held back: one chunk's bound plus the frame's
  // header, an empty last block and the checksum.
  return ZSTD_compressBound(count) + 32;
}

uint64_t coredump_in_buffers(const coredump_file& file) {
  return direct_in_buffers(file.direct);
}

bool coredump_append(coredump_file* file, const char* data, size_t count) {
  if (!file->compressed) return write_plain(file, data, count);
  return compress(file, data, count, ZSTD_e_flush);
}

bool coredump_finish(coredump_file* file) {
  if (!file->compressed) return direct_finish(&file->direct, file->fd.get(), file->path);
  return compress(file, nullptr, 0, ZSTD_e_end);
}

bool coredump_sync(coredump_file* file) {
  direct_settle(&file->direct, file->fd.get());
  if (fdatasync(file->fd.get()) != 0) return false;
  (void)posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  return true;
}
