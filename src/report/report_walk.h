// Walking a dump directory that others may write to, and sorting its entries into crashinfo
// files, coredump files and anything else. Only reads; a file that vanishes meanwhile is left
// out, and nothing is followed or opened that could block (regular_file.h).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "report/crashinfo_parser.h"
#include "report/regular_file.h"
#include "report/report_record.h"

// The most of a crashinfo file the tool reads: more than any file the daemon writes (a 256-byte
// reason and a counter).
inline constexpr size_t kMaxCrashinfoBytes = 1 << 20;

using dir_ptr = std::unique_ptr<DIR, int (*)(DIR*)>;

// The next entry of d other than "." and "..", in *name with its d_type. False at the end, or
// on a failure with errno set (0 at the end).
bool next_entry(DIR* d, std::string* name, unsigned char* d_type);

// dir/coredump as a stream, never through a symlink. ok: *d holds it; vanished: there is none
// (a directory pulled without its coredumps is still a dump directory); not_regular: the entry
// is no directory (*st filled when it could be looked at, else st_mode 0); failed: errno.
regular_open open_coredump_dir(const std::string& dir, dir_ptr* d, struct stat* st);

// name in dir_fd looked at without following it: ok for a regular file (*st its stat).
regular_open examine_entry(int dir_fd, const std::string& name, struct stat* st);

// Reads what fd holds, up to its size at fstat and at most kMaxCrashinfoBytes: a file that
// grows meanwhile is read as it was, one cut short meanwhile as it is. False with errno set.
bool read_crashinfo_bytes(int fd, const struct stat& st, std::string* text);

// The record of the crashinfo file name, of stem, in dir: its stat (the size of the file, not
// of what was read) and what text says.
crash_report crashinfo_record(std::string stem, const std::string& name, uint32_t dir,
                              const struct stat& st, const std::string& text);

// The file's size and time.
artifact_file file_of(const struct stat& st, bool compressed);

// The bytes of a crashinfo file at path in dir, up to kMaxCrashinfoBytes, and the file's size
// at fstat in *size: only a regular file, no symlink below dir followed.
bool read_crashinfo_text(const std::string& dir, const std::string& path, std::string* text,
                         uint64_t* size, std::string* error);
