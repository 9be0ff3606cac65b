// Opening the files of a dump directory that others may write to: a symlink is never followed,
// a FIFO or a device is never opened (so nothing blocks), and only a regular file is read.
#pragma once

#include <sys/stat.h>

#include <string>

#include <android-base/unique_fd.h>

enum class regular_open { ok, vanished, not_regular, failed };

// Opens name, an entry of the directory dir_fd, for reading. d_type is the entry's type as
// readdir gave it; DT_UNKNOWN has it looked up (fstatat with AT_SYMLINK_NOFOLLOW). Only an
// entry that is a regular file is opened: O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, then
// fstat, so an entry swapped meanwhile is refused too. On ok, *fd and *st are the file's; on
// failed, errno tells why.
regular_open open_regular_at(int dir_fd, const std::string& name, unsigned char d_type,
                             android::base::unique_fd* fd, struct stat* st);

// The same for a file of the dump directory dir given by its path, dir + "/" + a relative
// path: dir is followed as given, no component below it ever is.
regular_open open_regular_below(const std::string& dir, const std::string& path,
                                android::base::unique_fd* fd, struct stat* st);

// open_regular_below for a command that must have the file: false on anything but ok, with one
// line in *error, "VERB PATH: why" (verb is "cannot open", "cannot read", ...).
bool open_regular_file(const std::string& dir, const std::string& path, const char* verb,
                       android::base::unique_fd* fd, struct stat* st, std::string* error);
