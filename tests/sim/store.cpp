// The volatile store (see store.h and README.md).
//
// One thread serves the mount: every request runs to its end under the store's mutex,
// so a freeze or a cut always falls between two requests. While frozen, every request
// waits in Gate() before it touches anything.

#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "fuse_core.h"
#include "proto.h"

namespace trvx_sim {

// Doubles as the usage text StoreCommand() answers with when a command's arguments fit no form.
const char kStoreHelp[] =
    "store                     store state: frozen, ops (mutating requests applied), sync counters\n"
    "freeze [at=N|off]         freeze now, or just before mutating request N is applied\n"
    "waitfrozen MS             wait up to MS milliseconds for the store to be frozen\n"
    "cut DIR [durable|live]    freeze and write what survives a power cut into DIR\n"
    "thaw                      let the frozen requests go on\n";

namespace {

// Must match the number NewInode() hands out first: Mount::next_ino starts at 2, and StoreStart()
// creates this directory before any other.
constexpr fuse_ino_t kCoredumpIno = 2;
constexpr unsigned kMaxWrite = 1u << 20;

// What the store keeps of an inode beside the core's record.
struct Contents {
  // Creation time; a cut gives it to files whose mtime was never made durable by a full fsync.
  timespec birth{};
  // Regular files: the current bytes, and the bytes as of the last fsync/fdatasync
  // (null: never synced, an empty file after a cut).
  std::string data;
  // Points to a constant snapshot: a sync replaces it with a new copy, so later writes to data
  // cannot reach it.
  std::shared_ptr<const std::string> durable;
  bool mtime_durable = false;
  timespec durable_mtime{};
  // Directories: the entries as of the last fsync (the core keeps the current ones); each
  // pins the inode it names.
  std::map<std::string, fuse_ino_t> durable_entries;
};

// The store's mount; m.mu also guards s.
Mount m;

struct Store {
  bool running = false;
  std::string mountpoint;
  std::thread thread;
  // StoreStop() writes to the second end to wake Serve(), which polls the first.
  int stop_pipe[2] = {-1, -1};
  // Freezing.
  bool frozen = false;
  uint64_t ops = 0;        // mutating requests applied
  uint64_t freeze_at = 0;  // 0: not armed
  std::string frozen_op;   // the request the freeze stopped, "" if none arrived yet
  uint64_t cuts = 0;
  // Counters.
  uint64_t fsyncs = 0, fdatasyncs = 0, fsyncdirs = 0, writes = 0, write_bytes = 0;
  // Chooses between live and durable when a cut names no mode.
  std::mt19937_64 rng{std::random_device{}()};
};

Store s;

// Needs an inode whose own record is already set, as NewInode() and StoreStart() do right after
// adding one.
Contents& Own(const Inode& n) { return *static_cast<Contents*>(n.own.get()); }

bool IsDir(const Inode& n) { return S_ISDIR(n.attr.st_mode); }

// Used for the text handed to Gate(), before the request has checked its inode; an unknown number
// therefore gives "?" and not a failure.
std::string InodePath(fuse_ino_t ino) {
  const Inode* n = Find(m, ino);
  return n ? trvx_sim::PathOf(m, *n) : "?";
}

// A directory that goes keeps its durable entries' inodes alive no longer.
void OnDrop(Inode& n) {
  for (const auto& [name, child] : Own(n).durable_entries) {
    if (Inode* c = Find(m, child)) {
      // The pin has to go before Collect(), which keeps a pinned inode. If the child is a
      // directory and goes too, this hook runs for it in turn, so a whole durable subtree can be
      // released.
      c->pins--;
      Collect(m, child);
    }
  }
}

// Every request passes here first, with the lock held. A mutating request counts
// towards `freeze at=N`; the one that reaches N freezes the store before it is applied.
// Returns 0, or EIO when the store shuts down meanwhile.
int Gate(std::unique_lock<std::mutex>& lock, bool mutating, const std::string& what) {
  // ops + 1 is the number this request would get: with freeze_at 5 and 4 applied, the fifth stops
  // here and ops stays 4. The comparison is >= because a request already waiting below has passed
  // this test: if at=5 is armed while the fifth waits, a thaw lets it through and the sixth
  // freezes.
  if (mutating && !s.frozen && s.freeze_at != 0 && s.ops + 1 >= s.freeze_at) {
    s.frozen = true;
    // Disarmed at once, so that a thaw lets this request through without freezing again.
    s.freeze_at = 0;
    s.frozen_op.clear();
  }
  // Just the first request to arrive, reading or mutating, is recorded. The notify wakes a
  // waitfrozen command, which waits for this text.
  if (s.frozen && s.frozen_op.empty()) {
    s.frozen_op = what;
    m.cv.notify_all();
  }
  // Waiting gives up the mutex, which lets thaw, cut and the other control commands run while the
  // request is held.
  m.cv.wait(lock, [] { return !s.frozen || m.shutdown; });
  if (m.shutdown) return EIO;
  // Counted after the wait, so a held request is not yet part of ops. It counts even when the
  // operation then fails its own checks, for example with EEXIST.
  if (mutating) s.ops++;
  return 0;
}

// A new inode with the caller's owner and umask; fills the times.
Inode* NewInode(fuse_req_t req, fuse_ino_t parent, const std::string& name, mode_t mode) {
  // There is no request when StoreStart() makes the coredump directory; its mode is then taken as
  // given and the owner left alone.
  const fuse_ctx* ctx = req ? fuse_req_ctx(req) : nullptr;
  // The type bits pass untouched and the umask clears permissions: 0666 with umask 022 becomes
  // 0644.
  if (ctx) mode = (mode & S_IFMT) | (mode & 07777 & ~ctx->umask);
  Inode& n = AddInode(m, parent, name, mode);
  auto own = std::make_shared<Contents>();
  own->birth = RealtimeNow();
  n.own = own;
  if (ctx) {
    n.attr.st_uid = ctx->uid;
    n.attr.st_gid = ctx->gid;
  }
  n.attr.st_blksize = 4096;
  n.attr.st_atim = n.attr.st_mtim = n.attr.st_ctim = own->birth;
  // The parent must exist, as it is used unchecked; MakeEntry() verifies it through Dir(), and
  // StoreStart() adds the root first.
  Inode* p = Find(m, parent);
  p->attr.st_mtim = p->attr.st_ctim = own->birth;
  return &n;
}

// Looks up a directory for an entry request; sets *err.
Inode* Dir(fuse_ino_t ino, int* err) {
  // The result is null exactly when *err is not 0, so callers may test either one.
  Inode* d = Find(m, ino);
  *err = !d ? ENOENT : !IsDir(*d) ? ENOTDIR : 0;
  return *err ? nullptr : d;
}

void Resize(Inode& n, uint64_t size) {
  // Growing fills with zeros. The durable snapshot is left alone, so the bytes of the last sync
  // still survive a cut after a truncation.
  Own(n).data.resize(size, '\0');
  n.attr.st_size = static_cast<off_t>(size);
  n.attr.st_mtim = n.attr.st_ctim = RealtimeNow();
}

void SetOpenFlags(fuse_file_info* fi) {
  fi->direct_io = 1;  // the store is the only copy: no page cache in between
  fi->keep_cache = 0;
}

// ---------------------------------------------------------------- requests

void OpInit(void*, fuse_conn_info* conn) {
  // With the writeback cache the kernel would hold written data back and send it later, so the
  // store would not see writes as the program makes them.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  conn->max_write = kMaxWrite;
}

// The handlers share one pattern: take the lock, pass Gate(), look up and check, change, then
// answer after letting the lock go.
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(m.mu);
  int err = Gate(lock, true, "setattr " + InodePath(ino));
  // Looked up after Gate(), not before: the lock may have been released while waiting, so a
  // pointer from earlier could not be relied on.
  Inode* n = err ? nullptr : Find(m, ino);
  if (!err && !n) err = ENOENT;
  if (!err && (to_set & FUSE_SET_ATTR_SIZE) && IsDir(*n)) err = EISDIR;
  if (err) return ReplyErr(lock, req, err);
  struct stat& a = n->attr;
  const timespec now = RealtimeNow();
  // Resizing comes first because it sets mtime to the present; a time given in the same request
  // then overrides it below.
  if (to_set & FUSE_SET_ATTR_SIZE) Resize(*n, static_cast<uint64_t>(attr->st_size));
  // Replaces the permission bits and keeps the type: 0100644 with a new mode of 0600 becomes
  // 0100600.
  if (to_set & FUSE_SET_ATTR_MODE) a.st_mode = (a.st_mode & S_IFMT) | (attr->st_mode & 07777);
  if (to_set & FUSE_SET_ATTR_UID) a.st_uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) a.st_gid = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_ATIME) a.st_atim = attr->st_atim;
  // Stands after the plain atime so that the present time wins when both flags are set; mtime
  // works the same way.
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) a.st_atim = now;
  if (to_set & FUSE_SET_ATTR_MTIME) a.st_mtim = attr->st_mtim;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) a.st_mtim = now;
  a.st_ctim = now;
  struct stat st;
  // Copied under the lock so that the answer can be sent without it.
  FillStat(*n, &st);
  lock.unlock();
  fuse_reply_attr(req, &st, kCacheTimeout);
}

// Creates a file or directory entry; replies itself.
void MakeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  std::unique_lock<std::mutex> lock(m.mu);
  // Names the request for frozen_op. The type bits tell mkdir apart, and an open handle request
  // (fi) tells create from mknod.
  const char* what = S_ISDIR(mode) ? "mkdir " : fi ? "create " : "mknod ";
  int err = Gate(lock, true, what + ChildPath(m, parent, name));
  Inode* d = err ? nullptr : Dir(parent, &err);
  if (d && d->entries.count(name)) err = EEXIST;
  if (d && !err && !S_ISREG(mode) && !S_ISDIR(mode)) err = EPERM;  // files and directories only
  if (err) return ReplyErr(lock, req, err);
  Inode* n = NewInode(req, parent, name, mode);
  // Counts the kernel's reference while the lock is held. For a create, the handle is also
  // registered here, and ReplyCreate() must run unlocked because it may have to take the handle
  // back.
  fuse_entry_param e = EntryOf(*n);
  if (fi) {
    OpenHandle(m, *n, fi);
    SetOpenFlags(fi);
  }
  lock.unlock();
  if (fi) {
    ReplyCreate(m, req, e, fi);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  MakeEntry(req, parent, name, mode, nullptr);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  // MakeEntry() decides by the type bits, so the type is set explicitly here and in OpCreate().
  MakeEntry(req, parent, name, S_IFDIR | (mode & 07777), nullptr);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  MakeEntry(req, parent, name, S_IFREG | (mode & 07777), fi);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::unique_lock<std::mutex> lock(m.mu);
  // Truncation needs write access, so O_TRUNC on a read-only open is ignored. An open that
  // truncates is the one kind that counts as mutating in Gate().
  const bool trunc = (fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY;
  int err = Gate(lock, trunc, "open " + InodePath(ino));
  Inode* n = err ? nullptr : Find(m, ino);
  if (!err && !n) err = ENOENT;
  if (!err && IsDir(*n)) err = EISDIR;
  if (err) return ReplyErr(lock, req, err);
  if (trunc) Resize(*n, 0);
  OpenHandle(m, *n, fi);
  SetOpenFlags(fi);
  lock.unlock();
  ReplyOpen(m, req, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(m.mu);
  int err = Gate(lock, false, "read");
  Inode* n = err ? nullptr : Find(m, ino);
  if (!n) return ReplyErr(lock, req, err ? err : ENOENT);
  const std::string& data = Own(*n).data;
  std::string out;
  // substr clips at the end: 10 bytes read from offset 8 give 2, however large the request. An
  // offset at or past the end leaves out empty, which the reader sees as end of file.
  if (off >= 0 && static_cast<uint64_t>(off) < data.size()) out = data.substr(static_cast<size_t>(off), size);
  lock.unlock();
  fuse_reply_buf(req, out.data(), out.size());
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(m.mu);
  int err = Gate(lock, true, "write " + InodePath(ino));
  Inode* n = err ? nullptr : Find(m, ino);
  // A missing inode is reported before a negative offset, which must be refused ahead of the
  // conversion to size_t below.
  if (!err && (!n || off < 0)) err = n ? EINVAL : ENOENT;
  if (err) return ReplyErr(lock, req, err);
  std::string& bytes = Own(*n).data;
  const size_t end = static_cast<size_t>(off) + size;
  // A write past the end fills the gap with zeros: 5 bytes at offset 10 of a 3-byte file make it
  // 15 long, with bytes 3 to 9 zero.
  if (bytes.size() < end) bytes.resize(end, '\0');
  memcpy(&bytes[static_cast<size_t>(off)], data, size);
  n->attr.st_size = static_cast<off_t>(bytes.size());
  n->attr.st_mtim = n->attr.st_ctim = RealtimeNow();
  s.writes++;
  s.write_bytes += size;
  lock.unlock();
  fuse_reply_write(req, size);
}

// Closing a file makes nothing durable, so there is nothing to do beyond waiting in Gate() while
// the store is frozen.
void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(m.mu);
  int err = Gate(lock, false, "flush");
  ReplyErr(lock, req, err);
}

void OpFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(m.mu);
  // Counts as mutating because it changes what survives a cut, which lets freeze at=N stop right
  // before a sync.
  int err = Gate(lock, true, (datasync ? "fdatasync " : "fsync ") + InodePath(ino));
  Inode* n = err ? nullptr : Find(m, ino);
  if (!err && !n) err = ENOENT;
  if (!err) {
    Contents& own = Own(*n);
    // Copies the whole file, including its size. The directory entry is not made durable by this;
    // that takes an fsync of the directory.
    own.durable = std::make_shared<const std::string>(own.data);
    // fdatasync leaves the durable mtime as the last full fsync set it, or unset.
    if (!datasync) {
      own.mtime_durable = true;
      own.durable_mtime = n->attr.st_mtim;
      s.fsyncs++;
    } else {
      s.fdatasyncs++;
    }
  }
  ReplyErr(lock, req, err);
}

// Makes the present names of a directory durable, not the contents of the files they name. Until
// then a removed file stays in durable_entries, pinned, and a durable cut still brings it back.
void OpFsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  std::unique_lock<std::mutex> lock(m.mu);
  int err = Gate(lock, true, "fsyncdir " + InodePath(ino));
  Inode* d = err ? nullptr : Dir(ino, &err);
  if (d) {
    std::map<std::string, fuse_ino_t>& durable = Own(*d).durable_entries;
    std::vector<fuse_ino_t> dropped;
    for (const auto& [name, child] : durable) dropped.push_back(child);
    // New pins are added before old ones go, so an inode in both listings is not unpinned in
    // between. With durable {a:5, b:6} and live {b:6, c:7}, 6 and 7 gain a pin, then 5 and 6 lose
    // one; 5 is dropped if nothing else refers to it.
    for (const auto& [name, child] : d->entries) Find(m, child)->pins++;
    durable = d->entries;
    // Works from the copied list, as durable has already been overwritten.
    for (fuse_ino_t child : dropped) {
      if (Inode* c = Find(m, child)) {
        c->pins--;
        Collect(m, child);
      }
    }
    s.fsyncdirs++;
  }
  ReplyErr(lock, req, err);
}

// Takes the entry name out of directory d (live only); the caller holds the lock.
void Unlink(Inode* d, const std::string& name) {
  // The entry must exist, since at() throws otherwise. Times are set first because UnlinkEntry()
  // may drop the inode; one that a durable listing pins stays.
  const timespec now = RealtimeNow();
  d->attr.st_mtim = d->attr.st_ctim = now;
  Find(m, d->entries.at(name))->attr.st_ctim = now;
  UnlinkEntry(m, *d, name);
}

void RemoveEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir) {
  std::unique_lock<std::mutex> lock(m.mu);
  int err = Gate(lock, true, (dir ? "rmdir " : "unlink ") + ChildPath(m, parent, name));
  Inode* d = err ? nullptr : Dir(parent, &err);
  if (d) {
    // The checks look at the live entries alone, so a directory emptied since its last fsync can
    // be removed although its durable listing still has names.
    auto it = d->entries.find(name);
    Inode* n = it == d->entries.end() ? nullptr : Find(m, it->second);
    if (!n) {
      err = ENOENT;
    } else if (dir && !IsDir(*n)) {
      err = ENOTDIR;
    } else if (!dir && IsDir(*n)) {
      err = EISDIR;
    } else if (dir && !n->entries.empty()) {
      err = ENOTEMPTY;
    } else if (n->attr.st_ino == kCoredumpIno) {
      err = EBUSY;  // the coredump subdirectory is part of the store's layout
    } else {
      Unlink(d, name);
    }
  }
  ReplyErr(lock, req, err);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { RemoveEntry(req, parent, name, false); }

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { RemoveEntry(req, parent, name, true); }

// Climbs the parent links from ino, counting ino itself as within; stops at the root or after 256
// steps.
bool IsWithin(fuse_ino_t ino, fuse_ino_t ancestor) {
  for (int depth = 0; depth < 256; ++depth) {
    if (ino == ancestor) return true;
    if (ino == FUSE_ROOT_ID) return false;
    const Inode* n = Find(m, ino);
    if (!n) return false;
    ino = n->parent;
  }
  return false;
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  std::unique_lock<std::mutex> lock(m.mu);
  int err = Gate(lock, true, "rename " + ChildPath(m, parent, name) + " " + ChildPath(m, newparent, newname));
  Inode* from = err ? nullptr : Dir(parent, &err);
  Inode* to = err ? nullptr : Dir(newparent, &err);
  // RENAME_NOREPLACE is the one flag supported; others, such as RENAME_EXCHANGE, get EINVAL.
  if (!err && (flags & ~RENAME_NOREPLACE)) err = EINVAL;
  Inode* n = nullptr;
  if (!err) {
    auto it = from->entries.find(name);
    n = it == from->entries.end() ? nullptr : Find(m, it->second);
    if (!n) err = ENOENT;
  }
  const fuse_ino_t ino = n ? n->attr.st_ino : 0;
  if (!err && ino == kCoredumpIno) err = EBUSY;
  // A directory must not move below itself: for /a into /a/b the climb from b reaches a. The loop
  // would cut both off from the root.
  if (!err && IsDir(*n) && IsWithin(to->attr.st_ino, ino)) err = EINVAL;
  if (!err) {
    auto old = to->entries.find(newname);
    Inode* target = old == to->entries.end() ? nullptr : Find(m, old->second);
    // n is not null here, so a missing target cannot match by accident.
    if (target == n) {
      // Renaming an entry onto itself changes nothing.
    } else if (target && (flags & RENAME_NOREPLACE)) {
      err = EEXIST;
    } else if (target && IsDir(*target) && !IsDir(*n)) {
      err = EISDIR;
    } else if (target && !IsDir(*target) && IsDir(*n)) {
      err = ENOTDIR;
    } else if (target && IsDir(*target) && !target->entries.empty()) {
      err = ENOTEMPTY;
    } else if (target && target->attr.st_ino == kCoredumpIno) {
      err = EBUSY;
    } else {
      // Keeps the inode from being collected when its old entry goes. The extra count then stands
      // for the new entry: 1 becomes 2, Unlink(from) brings it back to 1, and the insertion below
      // adds none.
      n->links++;  // held while the old entries go
      if (target) Unlink(to, newname);
      Unlink(from, name);
      // Replacement and move happen under one lock, so a cut sees either the old names or the new
      // ones. The durable listings still hold the old names until the directories are synced.
      to->entries[newname] = ino;
      n->parent = to->attr.st_ino;
      n->name = newname;
    }
  }
  ReplyErr(lock, req, err);
}

void OpStatfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st;
  memset(&st, 0, sizeof(st));
  uint64_t used = 0, files = 0;
  {
    // The block ends the lock before the answer is sent.
    std::unique_lock<std::mutex> lock(m.mu);
    int err = Gate(lock, false, "statfs");
    if (err) return ReplyErr(lock, req, err);
    // Rounds sizes up to 4096-byte blocks: 1 byte takes 1 block, 4097 bytes take 2, an empty file
    // none.
    for (const auto& [ino, n] : m.inodes) used += (static_cast<uint64_t>(n->attr.st_size) + 4095) / 4096;
    files = m.inodes.size();
  }
  st.f_bsize = st.f_frsize = 4096;
  st.f_blocks = 1 << 22;  // 16 GiB
  // Clamped at 0 because the unsigned subtraction would wrap once used exceeds the total.
  st.f_bfree = st.f_bavail = st.f_blocks > used ? st.f_blocks - used : 0;
  st.f_files = 1 << 20;
  st.f_ffree = st.f_favail = st.f_files - files;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

// Starts from the core's table and adds the operations that touch contents or entries. There is no
// hard link operation among them, so a file does not gain a second live name.
fuse_lowlevel_ops MakeOps() {
  fuse_lowlevel_ops ops = CoreOps();
  ops.init = OpInit;
  ops.setattr = OpSetattr;
  ops.mknod = OpMknod;
  ops.mkdir = OpMkdir;
  ops.create = OpCreate;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlush;
  ops.fsync = OpFsync;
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
  // A zeroed buffer makes libfuse allocate its memory on the first receive; later rounds reuse it,
  // and it is freed after the loop.
  memset(&buf, 0, sizeof(buf));
  while (!fuse_session_exited(m.se)) {
    // Waits without a timeout, so stopping depends on the pipe: a byte there ends the loop even
    // when no request comes.
    pollfd fds[2] = {{fuse_session_fd(m.se), POLLIN, 0}, {s.stop_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    int res = fuse_session_receive_buf(m.se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) break;  // unmounted
    // Handlers run on this thread, so one held in Gate() stops the whole loop, and later requests
    // wait in the kernel until the thaw.
    fuse_session_process_buf(m.se, &buf);
  }
  free(buf.mem);
}

// ---------------------------------------------------------------- the cut

struct CutStats {
  uint64_t files = 0, dirs = 0, bytes = 0;
};

// Writes one directory level and recurses; returns "" or the first error, leaving what was written
// so far. live chooses just the names: file bytes come from the durable snapshot either way. A new
// file written but not synced is thus empty in a live cut, and absent from a durable one if its
// directory was not synced either.
std::string WriteTree(const Inode& d, const std::string& out, bool live, CutStats* stats) {
  for (const auto& [name, ino] : live ? d.entries : Own(d).durable_entries) {
    const Inode* n = Find(m, ino);
    if (!n) continue;
    std::string path = out + "/" + name;
    if (IsDir(*n)) {
      if (mkdir(path.c_str(), n->attr.st_mode & 07777) != 0) return "mkdir " + path + ": " + strerror(errno);
      stats->dirs++;
      std::string err = WriteTree(*n, path, live, stats);
      if (!err.empty()) return err;
      continue;
    }
    // Created with 0600 and given its real permissions at the end. O_EXCL relies on Cut() having
    // made sure the target was empty.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "create " + path + ": " + strerror(errno);
    const Contents& own = Own(*n);
    const std::string empty;
    const std::string& data = own.durable ? *own.durable : empty;
    size_t done = 0;
    // write() may take part of the data or be interrupted, so the loop goes on from done.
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
    const timespec when = own.mtime_durable ? own.durable_mtime : own.birth;
    const timespec times[2] = {when, when};
    // Times are set after the last write, which would otherwise move the mtime. The permissions
    // are the current ones in both modes.
    bool ok = fchmod(fd, n->attr.st_mode & 07777) == 0 && futimens(fd, times) == 0;
    close(fd);
    if (!ok) return "attributes of " + path + ": " + strerror(errno);
    stats->files++;
    stats->bytes += data.size();
  }
  return "";
}

// The caller holds m.mu. Quoting keeps op a single word for Tokenize(), as in op="write a/b", even
// when it contains blanks.
std::string StateFields() {
  return "frozen=" + std::string(s.frozen ? "1" : "0") + " ops=" + std::to_string(s.ops) +
         " freeze_at=" + std::to_string(s.freeze_at) + " op=" + Quote(s.frozen_op) +
         " cuts=" + std::to_string(s.cuts) + " inodes=" + std::to_string(m.inodes.size()) +
         " writes=" + std::to_string(s.writes) + " write_bytes=" + std::to_string(s.write_bytes) +
         " fsync=" + std::to_string(s.fsyncs) + " fdatasync=" + std::to_string(s.fdatasyncs) +
         " fsyncdir=" + std::to_string(s.fsyncdirs);
}

void Freeze() {
  // Freezing a frozen store changes nothing, so the recorded request is kept. Otherwise an armed
  // freeze_at is dropped, and the empty frozen_op lets Gate() record the next arrival.
  if (!s.frozen) {
    s.frozen = true;
    s.freeze_at = 0;
    s.frozen_op.clear();
    m.cv.notify_all();
  }
}

std::string Cut(const std::vector<std::string>& w) {
  if (w.size() < 2 || w.size() > 3) return "usage: cut DIR [durable|live]";
  bool live;
  if (w.size() == 3 && (w[2] == "durable" || w[2] == "live")) {
    live = w[2] == "live";
  } else if (w.size() == 2) {
    // Without a mode, chance decides whether the unsynced names made it to disk; the answer
    // reports which was used.
    live = (s.rng() & 1) != 0;
  } else {
    return "usage: cut DIR [durable|live]";
  }
  const std::string& out = w[1];
  if (mkdir(out.c_str(), 0755) != 0) {
    // An existing directory is accepted if it is empty, since WriteTree() refuses to overwrite
    // files or directories.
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
  // Comes after the argument checks, so a refused command leaves the store running. Afterwards it
  // stays frozen, even if writing the tree fails, until a thaw.
  Freeze();
  CutStats stats;
  std::string err = WriteTree(*Find(m, FUSE_ROOT_ID), out, live, &stats);
  if (!err.empty()) return err;
  s.cuts++;
  return "ok mode=" + std::string(live ? "live" : "durable") + " files=" + std::to_string(stats.files) +
         " dirs=" + std::to_string(stats.dirs) + " bytes=" + std::to_string(stats.bytes) + " " + StateFields();
}

}  // namespace

std::string StoreStart(const std::string& mountpoint, bool allow_other) {
  s.mountpoint = mountpoint;
  // Hooks, root and coredump directory have to be in place before the session starts and requests
  // can reach them.
  m.gate = Gate;
  m.on_drop = OnDrop;
  Inode& root = AddRoot(m, S_IFDIR | 0755);
  auto root_own = std::make_shared<Contents>();
  root_own->birth = RealtimeNow();
  root.own = root_own;
  root.attr.st_blksize = 4096;
  root.attr.st_atim = root.attr.st_mtim = root.attr.st_ctim = root_own->birth;
  // The coredump subdirectory is durable from the start.
  Inode* core = NewInode(nullptr, FUSE_ROOT_ID, "coredump", S_IFDIR | 0755);
  // The pin belongs to the durable entry added below, by the same count OpFsyncdir() keeps: the
  // first fsync of the root takes this one away and adds a new one.
  core->pins = 1;
  root_own->durable_entries["coredump"] = kCoredumpIno;

  std::string error = StartSession(m, MakeOps(),
                                   {"trvx_sim", "-o",
                                    std::string("fsname=trvx_store,subtype=trvx_store") +
                                        (allow_other ? ",allow_other" : "")},
                                   mountpoint);
  if (!error.empty()) return "store: " + error;
  if (pipe2(s.stop_pipe, O_CLOEXEC) != 0) return "store: pipe: " + std::string(strerror(errno));
  // Started last because Serve() uses both the session and the stop pipe from its first round.
  s.thread = StartThread(Serve);
  s.running = true;
  return "";
}

void StoreStop() {
  // Makes a second call, or one without a started store, do nothing.
  if (!s.running) return;
  s.running = false;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    // Has to precede the byte in the pipe: the serving thread may be held in Gate(), where it does
    // not poll. The flag makes that request answer EIO, and the thread gets back to its loop.
    m.shutdown = true;
    m.cv.notify_all();
  }
  char c = 'x';
  if (write(s.stop_pipe[1], &c, 1) < 0) {
  }
  // The thread uses the session and the pipe, so it must have ended before either is closed.
  s.thread.join();
  EndSession(m);  // the kernel fails what is still pending
  close(s.stop_pipe[0]);
  close(s.stop_pipe[1]);
}

bool StoreCommand(const std::vector<std::string>& w, Response* r) {
  const std::string& cmd = w[0];
  // False tells the caller that the command is not one of the store's; w must hold at least the
  // command word.
  if (cmd != "store" && cmd != "freeze" && cmd != "thaw" && cmd != "waitfrozen" && cmd != "cut") return false;
  if (!s.running) {
    r->status = "err no store (start the simulator with --store DIR)";
    return true;
  }
  std::unique_lock<std::mutex> lock(m.mu);
  std::string err;
  if (cmd == "store" && w.size() == 1) {
    // state only
  } else if (cmd == "freeze" && w.size() == 1) {
    Freeze();
  } else if (cmd == "freeze" && w.size() == 2 && w[1] == "off") {
    // Just disarms a pending freeze; a store already frozen needs thaw.
    s.freeze_at = 0;
  } else if (cmd == "freeze" && w.size() == 2 && w[1].rfind("at=", 0) == 0) {
    uint64_t at = 0;
    // Request N must still lie ahead: with ops at 7, at=7 is refused and at=8 stops the next
    // mutating request.
    if (!ParseU64(w[1].substr(3), &at) || at <= s.ops) {
      err = "freeze at=N needs N > ops (" + std::to_string(s.ops) + ")";
    } else {
      s.freeze_at = at;  // armed while frozen: counts from the requests after the thaw
    }
  } else if (cmd == "thaw" && w.size() == 1) {
    s.frozen = false;
    // Cleared so that the next freeze records its own first request. An armed freeze_at is kept.
    s.frozen_op.clear();
    m.cv.notify_all();
  } else if (cmd == "waitfrozen" && w.size() == 2) {
    uint64_t ms = 0;
    // The wait gives up m.mu, so requests go on meanwhile. Running out of time is not an error:
    // the answer is the state, and the caller reads frozen and op from it.
    if (!ParseU64(w[1], &ms) || ms > 60000) {
      err = "usage: waitfrozen MS (at most 60000)";
    } else {
      // A manual freeze counts once a request has run into it, so the caller learns which one.
      m.cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return m.shutdown || (s.frozen && !s.frozen_op.empty()); });
    }
  } else if (cmd == "cut") {
    std::string answer = Cut(w);
    if (answer.rfind("ok", 0) == 0) {
      r->status = answer;
      return true;
    }
    err = answer;
  } else {
    err = "usage: " + std::string(kStoreHelp);
  }
  // Escaping turns the line feeds of the usage text into \n, which keeps the answer on one line.
  r->status = err.empty() ? "ok " + StateFields() : "err " + EscapeLine(err);
  return true;
}

}  // namespace trvx_sim
