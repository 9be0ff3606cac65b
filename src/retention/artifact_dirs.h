// Descriptors of the two directories that hold the artifact files, opened afresh for each use
// (one capture, one removal, or one batch of removals in one step) and never kept beyond it: a
// directory moved away must not go on receiving files.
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

// Both directories, opened together as above, for a batch of removals that shares them (a
// prune), so that each removal costs no directory open of its own. Either may be -1.
struct artifact_dir_fds {
  android::base::unique_fd dump = open_dump_dir();
  android::base::unique_fd coredump = open_coredump_dir();
};
