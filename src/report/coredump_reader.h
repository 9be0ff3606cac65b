// Reads a stored coredump as the dump it holds: a .bin file as it is, a .bin.zst file through
// zstd's streaming decompression (its frame header does not carry the content size).
#pragma once

#include <cstdint>
#include <string>

// Writes the dump held in path, a file of the dump directory dir, to out_fd: decompressed when
// compressed is set, else (or with raw) byte for byte. A negative out_fd only counts the bytes.
// Only a regular file is read, and no symlink below dir is followed (regular_file.h).
// *bytes is the dump bytes produced, also on failure. Returns false with one line in *error.
bool copy_coredump(const std::string& dir, const std::string& path, bool compressed, bool raw,
                   int out_fd, uint64_t* bytes, std::string* error);
