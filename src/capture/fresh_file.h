// Creating an artifact file afresh in a directory that others may write to.
#pragma once

#include <sys/types.h>

#include <string>

// Creates name in the directory dir_fd as a new file, open for writing: whatever stands at the
// name is removed first (unlinkat, never a directory), then openat with O_CREAT | O_EXCL |
// O_NOFOLLOW | O_CLOEXEC and mode, so nothing is written through a symlink or into another
// file, and no FIFO or device is opened. A symlink, FIFO, socket or device node removed there
// is logged (WARNING "removed a foreign entry: " + path); a regular file, such as the previous
// report of the same second, is replaced silently. A name planted again in between (EEXIST)
// is tried up to three more times. Returns the descriptor, or -1 with errno set: EISDIR for a
// directory at the name.
int create_fresh_file(int dir_fd, const std::string& name, mode_t mode, const std::string& path);
