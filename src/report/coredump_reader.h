// Reads a stored coredump as the dump it holds: a .bin file as it is, a .bin.zst file through
// zstd's streaming decompression (its frame header does not carry the content size).
#pragma once

#include <cstdint>
#include <string>

struct coredump_read {
  bool ok = false;
  uint64_t bytes = 0;  // dump bytes produced, also when !ok
  std::string error;   // one line when !ok
};

// Writes the dump held in path, a file of the dump directory dir, to out_fd: decompressed when
// compressed is set, else (or with raw) byte for byte. A negative out_fd only counts the bytes.
// Only a regular file is read, and no symlink below dir is followed (regular_file.h).
coredump_read copy_coredump(const std::string& dir, const std::string& path, bool compressed,
                            bool raw, int out_fd);
