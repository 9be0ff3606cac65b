// The volatile store: an in-memory directory tree served on a second FUSE mount that
// keeps, beside every file's current data, the data that reached "stable storage".
// fsync/fdatasync of a file makes its current data durable (a full fsync also its mtime);
// fsync of a directory makes its current entries durable. A cut freezes the store and
// writes out what a power cut at that instant may leave behind. See README.md.
#pragma once

#include <string>
#include <vector>

#include "control.h"

namespace trvx_sim {

// Mounts the store on mountpoint (an existing empty directory) and serves it from a
// thread of its own. The root holds a durable subdirectory "coredump". Returns an
// error text, empty on success.
std::string StoreStart(const std::string& mountpoint, bool allow_other);

// Answers every blocked request with EIO, stops serving and unmounts. Idempotent.
void StoreStop();

// Control commands of the store: store, freeze, thaw, waitfrozen, cut. Returns false
// when words[0] is not one of them; otherwise answers in *r.
bool StoreCommand(const std::vector<std::string>& words, Response* r);

// One help line per store command.
extern const char kStoreHelp[];

}  // namespace trvx_sim
