// The FUSE core both simulated file systems stand on: one inode table with the kernel's lookup
// counts, lookup / forget / getattr, directory listings, the open-handle bookkeeping and the
// session around them. A file system fills a Mount's hooks and adds its own operations.
#pragma once

#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trvx_sim {

constexpr double kCacheTimeout = 1.0;

// One inode. The core sets attr.st_ino, st_nlink and st_blocks; the file system keeps the rest
// (type and mode bits, owner, size, times) up to date.
struct Inode {
  struct stat attr {};
  fuse_ino_t parent = FUSE_ROOT_ID;
  std::string name;                           // the name it was last linked under
  std::map<std::string, fuse_ino_t> entries;  // a directory's entries
  uint32_t links = 0;                         // entries naming it
  uint32_t pins = 0;                          // other references its file system keeps
  uint64_t nlookup = 0;                       // references the kernel holds
  uint32_t opens = 0;                         // open handles
  std::shared_ptr<void> own;                  // the file system's own record of it
};

// One open() (fi->fh of a file).
struct Handle {
  fuse_ino_t ino = 0;
  std::shared_ptr<void> own;      // the inode's own record, kept while the file is open
  fuse_pollhandle* ph = nullptr;  // the latest handle the kernel gave in poll
};

// One opendir(): the listing as it was then.
struct DirHandle {
  std::vector<std::pair<std::string, fuse_ino_t>> entries;
};

// One mounted file system. mu guards everything here and whatever the file system keeps.
struct Mount {
  std::mutex mu;
  std::condition_variable cv;
  bool shutdown = false;
  fuse_session* se = nullptr;
  std::unordered_map<fuse_ino_t, std::unique_ptr<Inode>> inodes;
  fuse_ino_t next_ino = 2;
  // Everything the kernel may never release (the connection is aborted at exit).
  std::set<Handle*> handles;
  std::set<DirHandle*> dirs;

  // Hooks, each called with mu held.
  // Every request of the core passes gate first; 0 lets it go on, else the errno to answer.
  int (*gate)(std::unique_lock<std::mutex>& lock, bool mutating, const std::string& what) = nullptr;
  // An inode that nothing refers to any more is about to go.
  void (*on_drop)(Inode& n) = nullptr;
  // A handle is about to go (release, or an open whose answer failed).
  void (*on_close)(Handle* h) = nullptr;
};

timespec RealtimeNow();

// The mount a request belongs to (its session's user data).
Mount& MountOf(fuse_req_t req);

Inode* Find(Mount& m, fuse_ino_t ino);

// The root directory; type and mode bits in mode.
Inode& AddRoot(Mount& m, mode_t mode);

// A new inode under the name in directory parent, with the next inode number.
Inode& AddInode(Mount& m, fuse_ino_t parent, const std::string& name, mode_t mode);

// Takes the entry out of the directory and drops the inode if nothing else refers to it.
void UnlinkEntry(Mount& m, Inode& dir, const std::string& name);

// Drops the inode if nothing refers to it any more: no entry, lookup, open handle or pin.
void Collect(Mount& m, fuse_ino_t ino);

// "dir/name" below the root ("" for the root); ChildPath of a name in a directory.
std::string PathOf(Mount& m, const Inode& n);
std::string ChildPath(Mount& m, fuse_ino_t parent, const std::string& name);

void FillStat(const Inode& n, struct stat* st);

// The answer to a lookup or create: counts one more kernel reference.
fuse_entry_param EntryOf(Inode& n);

// Registers an open handle of the inode (fi->fh). ReplyOpen / ReplyCreate answer it and take it
// back again when the answer does not reach the kernel. Called with mu held / not held.
Handle* OpenHandle(Mount& m, Inode& n, fuse_file_info* fi);
void ReplyOpen(Mount& m, fuse_req_t req, fuse_file_info* fi);
void ReplyCreate(Mount& m, fuse_req_t req, const fuse_entry_param& e, fuse_file_info* fi);

// Lets go of the lock and answers with the error (0: success).
void ReplyErr(std::unique_lock<std::mutex>& lock, fuse_req_t req, int err);

// Answers with the inode's attributes (getattr).
void ReplyAttr(Mount& m, fuse_req_t req, fuse_ino_t ino);

// The table of operations with the core's filled in: lookup, forget, forget_multi, getattr,
// opendir, readdir, releasedir and release.
fuse_lowlevel_ops CoreOps();

// A session for the mount on mountpoint; argv are the libfuse arguments. Returns an error text,
// empty on success.
std::string StartSession(Mount& m, const fuse_lowlevel_ops& ops, std::vector<std::string> argv,
                         const std::string& mountpoint);

// Unmounts, closes the session (the kernel fails what is still pending) and frees what the
// kernel never released.
void EndSession(Mount& m);

// A thread that never takes the stop signals: they must reach the main thread.
std::thread StartThread(std::function<void()> fn);

}  // namespace trvx_sim
