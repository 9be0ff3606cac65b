// The daemon's file-data system calls, with the one retry they allow: EINTR.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// open() again while it fails with EINTR; any other failure is final.
int open_retrying(const char* path, int flags, mode_t mode);

// opendir() again while it fails with EINTR, as open_retrying does.
DIR* opendir_retrying(const char* path);

// read() again while it fails with EINTR; returns what the last read returned.
ssize_t read_retrying(int fd, void* buffer, size_t count);

// Writes all count bytes: a short write goes on from where it stopped, EINTR repeats the
// missing part only. Returns false on a failure, with errno set; a write that returns 0
// counts as a failure (EIO) so the loop cannot spin.
bool write_fully(int fd, const void* buffer, size_t count);

// write_fully at a file offset (pwrite): the descriptor's position does not move.
bool pwrite_fully(int fd, const void* buffer, size_t count, uint64_t offset);

// fsync() of a directory, so the entries it holds now reach stable storage. Returns false
// with errno set when the directory cannot be opened or synced.
bool sync_directory(const std::string& path);

// Milliseconds of CLOCK_MONOTONIC: for waits and durations, never for stamps.
int64_t monotonic_ms();

// Milliseconds of CLOCK_BOOTTIME: like monotonic_ms, but counting time in suspend.
int64_t boottime_ms();
