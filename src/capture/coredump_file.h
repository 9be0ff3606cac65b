// Writing one coredump file: raw or as one zstd frame, pushed to storage as it grows so a
// capture of any size leaves only a bounded stretch of the file in the page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <android-base/unique_fd.h>

#include "capture/direct_copy.h"

// Written data is handed to the disk and dropped from the cache in stretches of this size.
inline constexpr uint64_t kWritebackStretch = 8 << 20;

struct ZSTD_CCtx_s;

struct compressor_deleter {
  void operator()(ZSTD_CCtx_s* compressor) const;
};

struct coredump_file {
  android::base::unique_fd fd;
  // The zstd context of a compressed file. It lives as long as the file, so an idle daemon
  // holds none: at high levels it is tens of MiB.
  std::unique_ptr<ZSTD_CCtx_s, compressor_deleter> compressor;
  std::string path;
  bool compressed = false;
  uint64_t file_bytes = 0;  // bytes in the file so far
  uint64_t pushed = 0;      // file bytes handed to the disk (a multiple of the stretch)
  // The direct-I/O path, when the setting asks for it and the file system allows it; file_bytes
  // then counts the bytes held in its buffers too.
  direct_state direct;
};

// Creates the coredump file at path afresh (create_fresh_file), mode 0644 under the daemon's
// mask, in its directory opened without following a symlink there. Returns false with errno
// set when it cannot be created.
bool coredump_open(coredump_file* file, const std::string& path, bool compressed, int level);

// The file bytes that appending count more body bytes can add at most.
uint64_t coredump_growth_bound(const coredump_file& file, size_t count);

// Of file_bytes, those still in the direct path's buffers (0 without it): the space guard
// counts them as used but not yet taken from the free space.
uint64_t coredump_in_buffers(const coredump_file& file);

// Appends body bytes. Returns false with errno set on a failed write.
bool coredump_append(coredump_file* file, const char* data, size_t count);

// Ends the file: closes the zstd frame, if any, so what was kept decompresses. Returns false
// with errno set on a failed write.
bool coredump_finish(coredump_file* file);

// Settles the direct path, if any (the file cut back to its data), fdatasync, then drops the file's remaining pages from the cache. Returns false with errno
// set when the sync fails.
bool coredump_sync(coredump_file* file);
