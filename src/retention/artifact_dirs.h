// Descriptors of the two directories that hold the artifact files, opened afresh wherever they
// are used and never kept: a directory moved away must not go on receiving files.
#pragma once

#include <android-base/unique_fd.h>

// dump_dir, followed as given: init and the device's configuration own that path. -1 with
// errno set when it cannot be opened.
android::base::unique_fd open_dump_dir();

// dump_dir + "/coredump", never through a symlink: -1 with errno set (ELOOP, ENOTDIR) when
// the entry is a symlink or not a directory, or cannot be opened.
android::base::unique_fd open_coredump_dir();

// Both forms: a directory path whose last component is not followed.
android::base::unique_fd open_directory_nofollow(const char* path);
