// The volatile store (see store.h and README.md).
//
// One thread serves the mount: every request runs to its end under the store's mutex,
// so a freeze or a cut always falls between two requests. While frozen, every request
// waits in Gate() before it touches anything.

#define FUSE_USE_VERSION 312

#include "store.h"

#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "proto.h"

namespace trvx_sim {

const char kStoreHelp[] =
    "store                     store state: frozen, ops (mutating requests applied), sync counters\n"
    "freeze [at=N|off]         freeze now, or just before mutating request N is applied\n"
    "waitfrozen MS             wait up to MS milliseconds for the store to be frozen\n"
    "cut DIR [durable|live]    freeze and write what survives a power cut into DIR\n"
    "thaw                      let the frozen requests go on\n";

namespace {

constexpr fuse_ino_t kCoredumpIno = 2;
constexpr double kTimeout = 1.0;
constexpr unsigned kMaxWrite = 1u << 20;

struct Inode {
  fuse_ino_t ino = 0;
  bool dir = false;
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  timespec atime{}, mtime{}, ctime{}, birth{};
  // Regular files: the current bytes, and the bytes as of the last fsync/fdatasync
  // (null: never synced, an empty file after a cut).
  std::string data;
  std::shared_ptr<const std::string> durable;
  bool mtime_durable = false;
  timespec durable_mtime{};
  // Directories: the current entries and the entries as of the last fsync.
  std::map<std::string, fuse_ino_t> live, durable_entries;
  // The last name it was linked under, for descriptions.
  fuse_ino_t parent = FUSE_ROOT_ID;
  std::string name;
  uint64_t nlookup = 0;
  uint32_t nlink = 0;       // live entries naming it
  uint32_t durable_refs = 0;  // durable entries naming it
  uint32_t opens = 0;
};

struct DirHandle {
  std::vector<std::pair<std::string, fuse_ino_t>> entries;
};

struct Store {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, shutdown = false;
  fuse_session* se = nullptr;
  std::string mountpoint;
  std::thread thread;
  int stop_pipe[2] = {-1, -1};
  std::unordered_map<fuse_ino_t, std::unique_ptr<Inode>> inodes;
  fuse_ino_t next_ino = 3;
  // Freezing.
  bool frozen = false;
  uint64_t ops = 0;        // mutating requests applied
  uint64_t freeze_at = 0;  // 0: not armed
  std::string frozen_op;   // the request the freeze stopped, "" if none arrived yet
  uint64_t cuts = 0;
  // Counters.
  uint64_t fsyncs = 0, fdatasyncs = 0, fsyncdirs = 0, writes = 0, write_bytes = 0;
  std::mt19937_64 rng{std::random_device{}()};
};

Store s;

timespec Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

Inode* Find(fuse_ino_t ino) {
  auto it = s.inodes.find(ino);
  return it == s.inodes.end() ? nullptr : it->second.get();
}

std::string PathOf(const Inode& n) {
  if (n.ino == FUSE_ROOT_ID) return "";
  std::string path = n.name;
  const Inode* p = Find(n.parent);
  for (int depth = 0; p && p->ino != FUSE_ROOT_ID && depth < 64; ++depth) {
    path = p->name + "/" + path;
    p = Find(p->parent);
  }
  return path;
}

std::string ChildPath(fuse_ino_t parent, const std::string& name) {
  const Inode* p = Find(parent);
  std::string base = p ? PathOf(*p) : "?";
  return base.empty() ? name : base + "/" + name;
}

// Drops an inode nothing refers to any more.
void Collect(fuse_ino_t ino) {
  Inode* n = Find(ino);
  if (!n || ino == FUSE_ROOT_ID || ino == kCoredumpIno) return;
  if (n->nlookup == 0 && n->nlink == 0 && n->durable_refs == 0 && n->opens == 0) {
    // A directory that goes keeps its durable entries' inodes alive no longer.
    std::vector<fuse_ino_t> children;
    for (const auto& [name, child] : n->durable_entries) children.push_back(child);
    s.inodes.erase(ino);
    for (fuse_ino_t child : children) {
      if (Inode* c = Find(child)) {
        c->durable_refs--;
        Collect(child);
      }
    }
  }
}

// Every request passes here first, with the lock held. A mutating request counts
// towards `freeze at=N`; the one that reaches N freezes the store before it is applied.
// Returns 0, or EIO when the store shuts down meanwhile.
int Gate(std::unique_lock<std::mutex>& lock, bool mutating, const std::string& what) {
  if (mutating && !s.frozen && s.freeze_at != 0 && s.ops + 1 >= s.freeze_at) {
    s.frozen = true;
    s.freeze_at = 0;
    s.frozen_op.clear();
  }
  if (s.frozen && s.frozen_op.empty()) {
    s.frozen_op = what;
    s.cv.notify_all();
  }
  s.cv.wait(lock, [] { return !s.frozen || s.shutdown; });
  if (s.shutdown) return EIO;
  if (mutating) s.ops++;
  return 0;
}

void FillStat(const Inode& n, struct stat* st) {
  memset(st, 0, sizeof(*st));
  st->st_ino = n.ino;
  st->st_mode = n.mode;
  st->st_nlink = n.dir ? 2 : n.nlink;
  st->st_uid = n.uid;
  st->st_gid = n.gid;
  st->st_size = n.dir ? 0 : static_cast<off_t>(n.data.size());
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_atim = n.atime;
  st->st_mtim = n.mtime;
  st->st_ctim = n.ctime;
}

fuse_entry_param Entry(Inode& n) {
  fuse_entry_param e;
  memset(&e, 0, sizeof(e));
  e.ino = n.ino;
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  FillStat(n, &e.attr);
  n.nlookup++;
  return e;
}

Inode* NewInode(fuse_req_t req, fuse_ino_t parent, const std::string& name, mode_t mode) {
  auto n = std::make_unique<Inode>();
  n->ino = s.next_ino++;
  n->dir = S_ISDIR(mode);
  n->mode = mode;
  const fuse_ctx* ctx = req ? fuse_req_ctx(req) : nullptr;
  if (ctx) {
    n->uid = ctx->uid;
    n->gid = ctx->gid;
    n->mode = (mode & S_IFMT) | (mode & 07777 & ~ctx->umask);
  }
  n->atime = n->mtime = n->ctime = n->birth = Now();
  n->parent = parent;
  n->name = name;
  n->nlink = 1;
  Inode* raw = n.get();
  s.inodes[raw->ino] = std::move(n);
  Inode* p = Find(parent);
  p->live[name] = raw->ino;
  p->mtime = p->ctime = raw->birth;
  return raw;
}

// Looks up a directory for an entry request; sets *err.
Inode* Dir(fuse_ino_t ino, int* err) {
  Inode* d = Find(ino);
  *err = !d ? ENOENT : !d->dir ? ENOTDIR : 0;
  return *err ? nullptr : d;
}

void Resize(Inode& n, uint64_t size) {
  n.data.resize(size, '\0');
  n.mtime = n.ctime = Now();
}

void SetOpenFlags(fuse_file_info* fi) {
  fi->direct_io = 1;  // the store is the only copy: no page cache in between
  fi->keep_cache = 0;
}

// ---------------------------------------------------------------- requests

void OpInit(void*, fuse_conn_info* conn) {
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  conn->max_write = kMaxWrite;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::unique_lock<std::mutex> lock(s.mu);
  int err = Gate(lock, false, "lookup " + ChildPath(parent, name));
  Inode* d = err ? nullptr : Dir(parent, &err);
  if (d) {
    auto it = d->live.find(name);
    if (it == d->live.end()) {
      err = ENOENT;
    } else {
      fuse_entry_param e = Entry(*Find(it->second));
      lock.unlock();
      fuse_reply_entry(req, &e);
      return;
    }
  }
  lock.unlock();
  fuse_reply_err(req, err);
}

void Forget(fuse_ino_t ino, uint64_t nlookup) {
  if (Inode* n = Find(ino)) {
    n->nlookup = nlookup > n->nlookup ? 0 : n->nlookup - nlookup;
    Collect(ino);
  }
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Forget(ino, nlookup);
  }
  fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (size_t i = 0; i < count; ++i) Forget(forgets[i].ino, forgets[i].nlookup);
  }
  fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(s.mu);
  int err = Gate(lock, false, "getattr");
  Inode* n = err ? nullptr : Find(ino);
  if (!n) {
    lock.unlock();
    fuse_reply_err(req, err ? err : ENOENT);
    return;
  }
  struct stat st;
  FillStat(*n, &st);
  lock.unlock();
  fuse_reply_attr(req, &st, kTimeout);
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(s.mu);
  Inode* n = Find(ino);
  int err = Gate(lock, true, "setattr " + (n ? PathOf(*n) : std::string("?")));
  n = err ? nullptr : Find(ino);
  if (!n) {
    lock.unlock();
    fuse_reply_err(req, err ? err : ENOENT);
    return;
  }
  const timespec now = Now();
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (n->dir) {
      lock.unlock();
      fuse_reply_err(req, EISDIR);
      return;
    }
    Resize(*n, static_cast<uint64_t>(attr->st_size));
  }
  if (to_set & FUSE_SET_ATTR_MODE) n->mode = (n->mode & S_IFMT) | (attr->st_mode & 07777);
  if (to_set & FUSE_SET_ATTR_UID) n->uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) n->gid = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_ATIME) n->atime = attr->st_atim;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) n->atime = now;
  if (to_set & FUSE_SET_ATTR_MTIME) n->mtime = attr->st_mtim;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) n->mtime = now;
  n->ctime = now;
  struct stat st;
  FillStat(*n, &st);
  lock.unlock();
  fuse_reply_attr(req, &st, kTimeout);
}

// Creates a file or directory entry; replies itself.
void MakeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  std::unique_lock<std::mutex> lock(s.mu);
  const char* what = S_ISDIR(mode) ? "mkdir " : fi ? "create " : "mknod ";
  int err = Gate(lock, true, what + ChildPath(parent, name));
  Inode* d = err ? nullptr : Dir(parent, &err);
  if (d && d->live.count(name)) err = EEXIST;
  if (d && !err && !S_ISREG(mode) && !S_ISDIR(mode)) err = EPERM;  // files and directories only
  if (err) {
    lock.unlock();
    fuse_reply_err(req, err);
    return;
  }
  Inode* n = NewInode(req, parent, name, mode);
  fuse_entry_param e = Entry(*n);
  if (fi) {
    n->opens++;
    SetOpenFlags(fi);
  }
  lock.unlock();
  if (fi) {
    fuse_reply_create(req, &e, fi);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  MakeEntry(req, parent, name, mode, nullptr);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  MakeEntry(req, parent, name, S_IFDIR | (mode & 07777), nullptr);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  MakeEntry(req, parent, name, S_IFREG | (mode & 07777), fi);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::unique_lock<std::mutex> lock(s.mu);
  Inode* n = Find(ino);
  const bool trunc = (fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY;
  int err = Gate(lock, trunc, "open " + (n ? PathOf(*n) : std::string("?")));
  n = err ? nullptr : Find(ino);
  if (!err && !n) err = ENOENT;
  if (!err && n->dir) err = EISDIR;
  if (err) {
    lock.unlock();
    fuse_reply_err(req, err);
    return;
  }
  if (trunc) Resize(*n, 0);
  n->opens++;
  SetOpenFlags(fi);
  lock.unlock();
  if (fuse_reply_open(req, fi) != 0) {
    std::lock_guard<std::mutex> relock(s.mu);
    if (Inode* again = Find(ino)) {
      again->opens--;
      Collect(ino);
    }
  }
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(s.mu);
  int err = Gate(lock, false, "read");
  Inode* n = err ? nullptr : Find(ino);
  if (!n) {
    lock.unlock();
    fuse_reply_err(req, err ? err : ENOENT);
    return;
  }
  std::string out;
  if (off >= 0 && static_cast<uint64_t>(off) < n->data.size()) out = n->data.substr(static_cast<size_t>(off), size);
  lock.unlock();
  fuse_reply_buf(req, out.data(), out.size());
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(s.mu);
  Inode* n = Find(ino);
  int err = Gate(lock, true, "write " + (n ? PathOf(*n) : std::string("?")));
  n = err ? nullptr : Find(ino);
  if (!err && (!n || off < 0)) err = n ? EINVAL : ENOENT;
  if (err) {
    lock.unlock();
    fuse_reply_err(req, err);
    return;
  }
  const size_t end = static_cast<size_t>(off) + size;
  if (n->data.size() < end) n->data.resize(end, '\0');
  memcpy(&n->data[static_cast<size_t>(off)], data, size);
  n->mtime = n->ctime = Now();
  s.writes++;
  s.write_bytes += size;
  lock.unlock();
  fuse_reply_write(req, size);
}

void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(s.mu);
  int err = Gate(lock, false, "flush");
  lock.unlock();
  fuse_reply_err(req, err);
}

void OpRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  {
    std::unique_lock<std::mutex> lock(s.mu);
    (void)Gate(lock, false, "release");
    if (Inode* n = Find(ino)) {
      if (n->opens) n->opens--;
      Collect(ino);
    }
  }
  fuse_reply_err(req, 0);
}

void OpFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(s.mu);
  Inode* n = Find(ino);
  int err = Gate(lock, true, (datasync ? "fdatasync " : "fsync ") + (n ? PathOf(*n) : std::string("?")));
  n = err ? nullptr : Find(ino);
  if (!err && !n) err = ENOENT;
  if (!err) {
    n->durable = std::make_shared<const std::string>(n->data);
    if (!datasync) {
      n->mtime_durable = true;
      n->durable_mtime = n->mtime;
      s.fsyncs++;
    } else {
      s.fdatasyncs++;
    }
  }
  lock.unlock();
  fuse_reply_err(req, err);
}

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::unique_lock<std::mutex> lock(s.mu);
  int err = Gate(lock, false, "opendir");
  Inode* d = err ? nullptr : Dir(ino, &err);
  if (!d) {
    lock.unlock();
    fuse_reply_err(req, err);
    return;
  }
  auto* h = new DirHandle;
  h->entries.emplace_back(".", d->ino);
  h->entries.emplace_back("..", d->parent);
  for (const auto& [name, child] : d->live) h->entries.emplace_back(name, child);
  lock.unlock();
  fi->fh = reinterpret_cast<uint64_t>(h);
  if (fuse_reply_open(req, fi) != 0) delete h;
}

void OpReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto* h = reinterpret_cast<DirHandle*>(fi->fh);
  std::vector<char> buf(size);
  size_t used = 0;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    int err = Gate(lock, false, "readdir");
    if (err) {
      lock.unlock();
      fuse_reply_err(req, err);
      return;
    }
    for (size_t i = static_cast<size_t>(off); i < h->entries.size(); ++i) {
      struct stat st;
      memset(&st, 0, sizeof(st));
      st.st_ino = h->entries[i].second;
      const Inode* n = Find(st.st_ino);
      st.st_mode = i < 2 || (n && n->dir) ? S_IFDIR : S_IFREG;
      size_t need = fuse_add_direntry(req, buf.data() + used, size - used, h->entries[i].first.c_str(), &st,
                                      static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
    }
  }
  fuse_reply_buf(req, buf.data(), used);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

void OpFsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(s.mu);
  Inode* d = Find(ino);
  int err = Gate(lock, true, "fsyncdir " + (d ? PathOf(*d) : std::string("?")));
  d = err ? nullptr : Dir(ino, &err);
  if (d) {
    std::vector<fuse_ino_t> dropped;
    for (const auto& [name, child] : d->durable_entries) dropped.push_back(child);
    for (const auto& [name, child] : d->live) Find(child)->durable_refs++;
    d->durable_entries = d->live;
    for (fuse_ino_t child : dropped) {
      if (Inode* c = Find(child)) {
        c->durable_refs--;
        Collect(child);
      }
    }
    s.fsyncdirs++;
  }
  lock.unlock();
  fuse_reply_err(req, err);
}

// Takes the entry name out of directory d (live only); the caller holds the lock.
void Unlink(Inode* d, const std::string& name) {
  auto it = d->live.find(name);
  fuse_ino_t ino = it->second;
  d->live.erase(it);
  d->mtime = d->ctime = Now();
  Inode* n = Find(ino);
  n->nlink--;
  n->ctime = d->mtime;
  Collect(ino);
}

void RemoveEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir) {
  std::unique_lock<std::mutex> lock(s.mu);
  int err = Gate(lock, true, (dir ? "rmdir " : "unlink ") + ChildPath(parent, name));
  Inode* d = err ? nullptr : Dir(parent, &err);
  if (d) {
    auto it = d->live.find(name);
    Inode* n = it == d->live.end() ? nullptr : Find(it->second);
    if (!n) {
      err = ENOENT;
    } else if (dir && !n->dir) {
      err = ENOTDIR;
    } else if (!dir && n->dir) {
      err = EISDIR;
    } else if (dir && !n->live.empty()) {
      err = ENOTEMPTY;
    } else if (n->ino == kCoredumpIno) {
      err = EBUSY;  // the coredump subdirectory is part of the store's layout
    } else {
      Unlink(d, name);
    }
  }
  lock.unlock();
  fuse_reply_err(req, err);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { RemoveEntry(req, parent, name, false); }

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { RemoveEntry(req, parent, name, true); }

bool IsWithin(fuse_ino_t ino, fuse_ino_t ancestor) {
  for (int depth = 0; depth < 256; ++depth) {
    if (ino == ancestor) return true;
    if (ino == FUSE_ROOT_ID) return false;
    const Inode* n = Find(ino);
    if (!n) return false;
    ino = n->parent;
  }
  return false;
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  std::unique_lock<std::mutex> lock(s.mu);
  int err = Gate(lock, true, "rename " + ChildPath(parent, name) + " " + ChildPath(newparent, newname));
  Inode* from = err ? nullptr : Dir(parent, &err);
  Inode* to = err ? nullptr : Dir(newparent, &err);
  if (!err && (flags & ~RENAME_NOREPLACE)) err = EINVAL;
  Inode* n = nullptr;
  if (!err) {
    auto it = from->live.find(name);
    n = it == from->live.end() ? nullptr : Find(it->second);
    if (!n) err = ENOENT;
  }
  if (!err && n->ino == kCoredumpIno) err = EBUSY;
  if (!err && n->dir && IsWithin(to->ino, n->ino)) err = EINVAL;
  if (!err) {
    auto old = to->live.find(newname);
    Inode* target = old == to->live.end() ? nullptr : Find(old->second);
    if (target == n) {
      // Renaming an entry onto itself changes nothing.
    } else if (target && (flags & RENAME_NOREPLACE)) {
      err = EEXIST;
    } else if (target && target->dir && !n->dir) {
      err = EISDIR;
    } else if (target && !target->dir && n->dir) {
      err = ENOTDIR;
    } else if (target && target->dir && !target->live.empty()) {
      err = ENOTEMPTY;
    } else if (target && target->ino == kCoredumpIno) {
      err = EBUSY;
    } else {
      n->nlink++;  // held while the old entries go
      if (target) Unlink(to, newname);
      Unlink(from, name);
      to->live[newname] = n->ino;
      n->parent = to->ino;
      n->name = newname;
    }
  }
  lock.unlock();
  fuse_reply_err(req, err);
}

void OpStatfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st;
  memset(&st, 0, sizeof(st));
  uint64_t used = 0, files = 0;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    int err = Gate(lock, false, "statfs");
    if (err) {
      lock.unlock();
      fuse_reply_err(req, err);
      return;
    }
    for (const auto& [ino, n] : s.inodes) used += (n->data.size() + 4095) / 4096;
    files = s.inodes.size();
  }
  st.f_bsize = st.f_frsize = 4096;
  st.f_blocks = 1 << 22;  // 16 GiB
  st.f_bfree = st.f_bavail = st.f_blocks > used ? st.f_blocks - used : 0;
  st.f_files = 1 << 20;
  st.f_ffree = st.f_favail = st.f_files - files;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

fuse_lowlevel_ops MakeOps() {
  fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof(ops));
  ops.init = OpInit;
  ops.lookup = OpLookup;
  ops.forget = OpForget;
  ops.forget_multi = OpForgetMulti;
  ops.getattr = OpGetattr;
  ops.setattr = OpSetattr;
  ops.mknod = OpMknod;
  ops.mkdir = OpMkdir;
  ops.create = OpCreate;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.fsyncdir = OpFsyncdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.rename = OpRename;
  ops.statfs = OpStatfs;
  return ops;
}

// ---------------------------------------------------------------- serving

void Serve() {
  fuse_buf buf;
  memset(&buf, 0, sizeof(buf));
  while (!fuse_session_exited(s.se)) {
    pollfd fds[2] = {{fuse_session_fd(s.se), POLLIN, 0}, {s.stop_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    int res = fuse_session_receive_buf(s.se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) break;  // unmounted
    fuse_session_process_buf(s.se, &buf);
  }
  free(buf.mem);
}

// ---------------------------------------------------------------- the cut

struct CutStats {
  uint64_t files = 0, dirs = 0, bytes = 0;
};

std::string WriteTree(const Inode& d, const std::string& out, bool live, CutStats* stats) {
  for (const auto& [name, ino] : live ? d.live : d.durable_entries) {
    const Inode* n = Find(ino);
    if (!n) continue;
    std::string path = out + "/" + name;
    if (n->dir) {
      if (mkdir(path.c_str(), n->mode & 07777) != 0) return "mkdir " + path + ": " + strerror(errno);
      stats->dirs++;
      std::string err = WriteTree(*n, path, live, stats);
      if (!err.empty()) return err;
      continue;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "create " + path + ": " + strerror(errno);
    const std::string empty;
    const std::string& data = n->durable ? *n->durable : empty;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t k = write(fd, data.data() + done, data.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        std::string err = "write " + path + ": " + strerror(errno);
        close(fd);
        return err;
      }
      done += static_cast<size_t>(k);
    }
    // Without a full fsync the mtime of a write never reached the disk: the file keeps
    // the times it was created with.
    const timespec when = n->mtime_durable ? n->durable_mtime : n->birth;
    const timespec times[2] = {when, when};
    bool ok = fchmod(fd, n->mode & 07777) == 0 && futimens(fd, times) == 0;
    close(fd);
    if (!ok) return "attributes of " + path + ": " + strerror(errno);
    stats->files++;
    stats->bytes += data.size();
  }
  return "";
}

std::string StateFields() {
  return "frozen=" + std::string(s.frozen ? "1" : "0") + " ops=" + std::to_string(s.ops) +
         " freeze_at=" + std::to_string(s.freeze_at) + " op=" + Quote(s.frozen_op) +
         " cuts=" + std::to_string(s.cuts) + " inodes=" + std::to_string(s.inodes.size()) +
         " writes=" + std::to_string(s.writes) + " write_bytes=" + std::to_string(s.write_bytes) +
         " fsync=" + std::to_string(s.fsyncs) + " fdatasync=" + std::to_string(s.fdatasyncs) +
         " fsyncdir=" + std::to_string(s.fsyncdirs);
}

void Freeze() {
  if (!s.frozen) {
    s.frozen = true;
    s.freeze_at = 0;
    s.frozen_op.clear();
    s.cv.notify_all();
  }
}

std::string Cut(const std::vector<std::string>& w) {
  if (w.size() < 2 || w.size() > 3) return "usage: cut DIR [durable|live]";
  bool live;
  if (w.size() == 3 && (w[2] == "durable" || w[2] == "live")) {
    live = w[2] == "live";
  } else if (w.size() == 2) {
    live = (s.rng() & 1) != 0;
  } else {
    return "usage: cut DIR [durable|live]";
  }
  const std::string& out = w[1];
  if (mkdir(out.c_str(), 0755) != 0) {
    if (errno != EEXIST) return "mkdir " + out + ": " + strerror(errno);
    DIR* dir = opendir(out.c_str());
    if (!dir) return "opendir " + out + ": " + strerror(errno);
    bool empty = true;
    while (dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
    }
    closedir(dir);
    if (!empty) return out + " is not empty";
  }
  Freeze();
  CutStats stats;
  std::string err = WriteTree(*Find(FUSE_ROOT_ID), out, live, &stats);
  if (!err.empty()) return err;
  s.cuts++;
  return "ok mode=" + std::string(live ? "live" : "durable") + " files=" + std::to_string(stats.files) +
         " dirs=" + std::to_string(stats.dirs) + " bytes=" + std::to_string(stats.bytes) + " " + StateFields();
}

}  // namespace

std::string StoreStart(const std::string& mountpoint, bool allow_other) {
  s.mountpoint = mountpoint;
  const timespec now = Now();
  auto root = std::make_unique<Inode>();
  root->ino = FUSE_ROOT_ID;
  root->dir = true;
  root->mode = S_IFDIR | 0755;
  root->atime = root->mtime = root->ctime = root->birth = now;
  root->parent = FUSE_ROOT_ID;
  root->nlink = 1;
  auto core = std::make_unique<Inode>();
  core->ino = kCoredumpIno;
  core->dir = true;
  core->mode = S_IFDIR | 0755;
  core->atime = core->mtime = core->ctime = core->birth = now;
  core->parent = FUSE_ROOT_ID;
  core->name = "coredump";
  core->nlink = 1;
  core->durable_refs = 1;
  root->live["coredump"] = root->durable_entries["coredump"] = kCoredumpIno;
  s.inodes[FUSE_ROOT_ID] = std::move(root);
  s.inodes[kCoredumpIno] = std::move(core);

  std::vector<std::string> argv = {"trvx_sim", "-o",
                                   std::string("fsname=trvx_store,subtype=trvx_store") +
                                       (allow_other ? ",allow_other" : "")};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(cargv.size()), cargv.data());
  const fuse_lowlevel_ops ops = MakeOps();
  s.se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
  fuse_opt_free_args(&args);
  if (!s.se) return "store: fuse_session_new failed";
  if (fuse_session_mount(s.se, mountpoint.c_str()) != 0) {
    fuse_session_destroy(s.se);
    s.se = nullptr;
    return "store: cannot mount " + mountpoint;
  }
  if (pipe2(s.stop_pipe, O_CLOEXEC) != 0) return "store: pipe: " + std::string(strerror(errno));
  // The stop signals belong to the main thread.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  s.thread = std::thread(Serve);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  s.running = true;
  return "";
}

void StoreStop() {
  if (!s.running) return;
  s.running = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.shutdown = true;
    s.cv.notify_all();
  }
  char c = 'x';
  if (write(s.stop_pipe[1], &c, 1) < 0) {
  }
  s.thread.join();
  fuse_session_unmount(s.se);
  fuse_session_destroy(s.se);  // the kernel fails what is still pending
  s.se = nullptr;
  close(s.stop_pipe[0]);
  close(s.stop_pipe[1]);
  std::lock_guard<std::mutex> lock(s.mu);
  s.inodes.clear();
}

bool StoreCommand(const std::vector<std::string>& w, std::vector<std::string>*, std::string* status) {
  const std::string& cmd = w[0];
  if (cmd != "store" && cmd != "freeze" && cmd != "thaw" && cmd != "waitfrozen" && cmd != "cut") return false;
  if (!s.running) {
    *status = "err no store (start the simulator with --store DIR)";
    return true;
  }
  std::unique_lock<std::mutex> lock(s.mu);
  std::string err;
  if (cmd == "store" && w.size() == 1) {
    // state only
  } else if (cmd == "freeze" && w.size() == 1) {
    Freeze();
  } else if (cmd == "freeze" && w.size() == 2 && w[1] == "off") {
    s.freeze_at = 0;
  } else if (cmd == "freeze" && w.size() == 2 && w[1].rfind("at=", 0) == 0) {
    uint64_t at = 0;
    if (!ParseU64(w[1].substr(3), &at) || at <= s.ops) {
      err = "freeze at=N needs N > ops (" + std::to_string(s.ops) + ")";
    } else {
      s.freeze_at = at;  // armed while frozen: counts from the requests after the thaw
    }
  } else if (cmd == "thaw" && w.size() == 1) {
    s.frozen = false;
    s.frozen_op.clear();
    s.cv.notify_all();
  } else if (cmd == "waitfrozen" && w.size() == 2) {
    uint64_t ms = 0;
    if (!ParseU64(w[1], &ms) || ms > 60000) {
      err = "usage: waitfrozen MS (at most 60000)";
    } else {
      // A manual freeze counts once a request has run into it, so the caller learns which one.
      s.cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return s.shutdown || (s.frozen && !s.frozen_op.empty()); });
    }
  } else if (cmd == "cut") {
    std::string answer = Cut(w);
    if (answer.rfind("ok", 0) == 0) {
      *status = answer;
      return true;
    }
    err = answer;
  } else {
    err = "usage: " + std::string(kStoreHelp);
  }
  *status = err.empty() ? "ok " + StateFields() : "err " + EscapeLine(err);
  return true;
}

}  // namespace trvx_sim
