// The FUSE core of the simulated file systems (see fuse_core.h).

#include "fuse_core.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace trvx_sim {

timespec RealtimeNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// The user data is the Mount that StartSession hands to fuse_session_new, so the Mount must
// outlive its session.
Mount& MountOf(fuse_req_t req) { return *static_cast<Mount*>(fuse_req_userdata(req)); }

// The inode table is shared between requests, so callers hold m.mu. The pointer is good until
// Collect drops the inode.
Inode* Find(Mount& m, fuse_ino_t ino) {
  auto it = m.inodes.find(ino);
  return it == m.inodes.end() ? nullptr : it->second.get();
}

Inode& AddRoot(Mount& m, mode_t mode) {
  auto n = std::make_unique<Inode>();
  n->attr.st_ino = FUSE_ROOT_ID;
  n->attr.st_mode = mode;
  n->links = 1;
  Inode& raw = *n;
  m.inodes[FUSE_ROOT_ID] = std::move(n);
  return raw;
}

// The parent must exist and the name must be free in it: an existing entry would be overwritten
// without its inode losing a link. Inodes live on the heap, so the returned reference survives
// later insertions into the map.
Inode& AddInode(Mount& m, fuse_ino_t parent, const std::string& name, mode_t mode) {
  auto n = std::make_unique<Inode>();
  n->attr.st_ino = m.next_ino++;
  n->attr.st_mode = mode;
  n->parent = parent;
  n->name = name;
  n->links = 1;
  Inode& raw = *n;
  m.inodes[raw.attr.st_ino] = std::move(n);
  Find(m, parent)->entries[name] = raw.attr.st_ino;
  return raw;
}

// The name must be present in dir. The inode number is copied out before the erase invalidates the
// iterator, and an inode that is still open or known to the kernel outlives its name.
void UnlinkEntry(Mount& m, Inode& dir, const std::string& name) {
  auto it = dir.entries.find(name);
  const fuse_ino_t ino = it->second;
  dir.entries.erase(it);
  Find(m, ino)->links--;
  Collect(m, ino);
}

// Frees an inode once nothing holds it: no directory entry, no kernel lookup, no open handle and
// no pin. Code that lowers one of these counts calls this afterwards and must not use the inode
// again unless it knows another count remains.
void Collect(Mount& m, fuse_ino_t ino) {
  auto it = m.inodes.find(ino);
  if (it == m.inodes.end() || ino == FUSE_ROOT_ID) return;
  const Inode& n = *it->second;
  if (n.links || n.nlookup || n.opens || n.pins) return;
  // Taken out of the table before on_drop runs, so the callback gets a live inode that Find no
  // longer returns.
  std::unique_ptr<Inode> gone = std::move(it->second);
  m.inodes.erase(it);
  if (m.on_drop) m.on_drop(*gone);
}

std::string PathOf(Mount& m, const Inode& n) {
  if (n.attr.st_ino == FUSE_ROOT_ID) return "";
  std::string path = n.name;
  const Inode* p = Find(m, n.parent);
  // The walk stops at the root, at a parent that is gone, or after 64 steps, so a cycle of parents
  // cannot hang it. For a file "b" in directory "a" under the root the result is "a/b".
  for (int depth = 0; p && p->attr.st_ino != FUSE_ROOT_ID && depth < 64; ++depth) {
    path = p->name + "/" + path;
    p = Find(m, p->parent);
  }
  return path;
}

std::string ChildPath(Mount& m, fuse_ino_t parent, const std::string& name) {
  const Inode* p = Find(m, parent);
  std::string base = p ? PathOf(m, *p) : "?";
  return base.empty() ? name : base + "/" + name;
}

void FillStat(const Inode& n, struct stat* st) {
  *st = n.attr;
  // Directories report 2 links whatever they contain. Blocks are 512-byte units rounded up: size
  // 513 gives (513 + 511) / 512 = 2.
  st->st_nlink = S_ISDIR(n.attr.st_mode) ? 2 : n.links;
  st->st_blocks = (st->st_size + 511) / 512;
}

fuse_entry_param EntryOf(Inode& n) {
  fuse_entry_param e;
  memset(&e, 0, sizeof(e));
  e.ino = n.attr.st_ino;
  e.attr_timeout = kCacheTimeout;
  e.entry_timeout = kCacheTimeout;
  FillStat(n, &e.attr);
  // Each entry sent to the kernel counts as one lookup, which the kernel later gives back through
  // forget. Call this only for an entry that is about to be sent, or the inode stays in the table.
  n.nlookup++;
  return e;
}

Handle* OpenHandle(Mount& m, Inode& n, fuse_file_info* fi) {
  auto* h = new Handle{n.attr.st_ino, n.own, nullptr};
  // The open count keeps the inode alive after its last name is removed; CloseHandle takes it
  // back. The handle's address travels to the kernel in fi->fh and returns with later requests.
  n.opens++;
  m.handles.insert(h);
  fi->fh = reinterpret_cast<uint64_t>(h);
  return h;
}

namespace {

// Takes a handle back; caller holds mu.
void CloseHandle(Mount& m, Handle* h) {
  // The hook runs while the handle is still valid and registered. The inode number is saved before
  // the delete because Collect needs it afterwards.
  if (m.on_close) m.on_close(h);
  m.handles.erase(h);
  if (h->ph) fuse_pollhandle_destroy(h->ph);
  const fuse_ino_t ino = h->ino;
  delete h;
  if (Inode* n = Find(m, ino)) {
    if (n->opens) n->opens--;
    Collect(m, ino);
  }
}

Inode* Directory(Mount& m, fuse_ino_t ino, int* err) {
  Inode* d = Find(m, ino);
  *err = !d ? ENOENT : !S_ISDIR(d->attr.st_mode) ? ENOTDIR : 0;
  return *err ? nullptr : d;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Mount& m = MountOf(req);
  std::unique_lock<std::mutex> lock(m.mu);
  // The gate can fail the operation with an errno value. It is handed the lock, so inodes are
  // looked up only after it returns.
  int err = m.gate ? m.gate(lock, false, "lookup " + ChildPath(m, parent, name)) : 0;
  Inode* d = err ? nullptr : Directory(m, parent, &err);
  if (d) {
    auto it = d->entries.find(name);
    if (it == d->entries.end()) {
      err = ENOENT;
    } else {
      // The entry's link keeps its inode in the table, so Find succeeds here. The reply data is
      // copied under the lock and sent after it is released.
      fuse_entry_param e = EntryOf(*Find(m, it->second));
      lock.unlock();
      fuse_reply_entry(req, &e);
      return;
    }
  }
  ReplyErr(lock, req, err);
}

void Forget(Mount& m, fuse_ino_t ino, uint64_t nlookup) {
  if (Inode* n = Find(m, ino)) {
    // Clamped at zero, as the unsigned count would otherwise wrap: forgetting 5 of 3 leaves 0, not
    // a huge number that would pin the inode.
    n->nlookup = nlookup > n->nlookup ? 0 : n->nlookup - nlookup;
    Collect(m, ino);
  }
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Mount& m = MountOf(req);
  {
    std::lock_guard<std::mutex> lock(m.mu);
    Forget(m, ino, nlookup);
  }
  fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Mount& m = MountOf(req);
  {
    std::lock_guard<std::mutex> lock(m.mu);
    for (size_t i = 0; i < count; ++i) Forget(m, forgets[i].ino, forgets[i].nlookup);
  }
  fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { ReplyAttr(MountOf(req), req, ino); }

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mount& m = MountOf(req);
  std::unique_lock<std::mutex> lock(m.mu);
  int err = m.gate ? m.gate(lock, false, "opendir") : 0;
  Inode* d = err ? nullptr : Directory(m, ino, &err);
  if (!d) return ReplyErr(lock, req, err);
  // The listing is copied at open, so names added or removed while the directory is being read do
  // not shift the offsets that readdir hands out.
  auto* h = new DirHandle;
  h->entries.emplace_back(".", d->attr.st_ino);
  h->entries.emplace_back("..", d->parent);
  for (const auto& [name, child] : d->entries) h->entries.emplace_back(name, child);
  m.dirs.insert(h);
  lock.unlock();
  fi->fh = reinterpret_cast<uint64_t>(h);
  // When the reply fails, the kernel does not know the handle and will send no releasedir, so it
  // is freed here.
  if (fuse_reply_open(req, fi) != 0) {
    std::lock_guard<std::mutex> relock(m.mu);
    m.dirs.erase(h);
    delete h;
  }
}

void OpReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Mount& m = MountOf(req);
  auto* h = reinterpret_cast<DirHandle*>(fi->fh);
  std::vector<char> buf(size);
  size_t used = 0;
  {
    std::unique_lock<std::mutex> lock(m.mu);
    int err = m.gate ? m.gate(lock, false, "readdir") : 0;
    if (err) return ReplyErr(lock, req, err);
    // The offset is the index of the next entry to send: a first read starts at 0, and the entry
    // at index i carries i + 1 as the place to resume.
    for (size_t i = static_cast<size_t>(off); i < h->entries.size(); ++i) {
      struct stat st;
      memset(&st, 0, sizeof(st));
      st.st_ino = h->entries[i].second;
      const Inode* n = Find(m, st.st_ino);
      // The first two entries are "." and "..". A child dropped since the directory was opened is
      // listed as a regular file.
      st.st_mode = i < 2 || (n && S_ISDIR(n->attr.st_mode)) ? S_IFDIR : S_IFREG;
      size_t need = fuse_add_direntry(req, buf.data() + used, size - used, h->entries[i].first.c_str(), &st,
                                      static_cast<off_t>(i + 1));
      // fuse_add_direntry returns the space an entry needs but does not write one that does not
      // fit; the kernel asks for it again with the last offset it got. Past the end nothing is
      // added, and the empty reply marks the end of the directory.
      if (need > size - used) break;
      used += need;
    }
  }
  fuse_reply_buf(req, buf.data(), used);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Mount& m = MountOf(req);
  auto* h = reinterpret_cast<DirHandle*>(fi->fh);
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.dirs.erase(h);
  }
  delete h;
  fuse_reply_err(req, 0);
}

void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Mount& m = MountOf(req);
  {
    std::unique_lock<std::mutex> lock(m.mu);
    // The gate's error is ignored because the handle must be closed in any case: the kernel sends
    // release once per open file.
    if (m.gate) (void)m.gate(lock, false, "release");
    CloseHandle(m, reinterpret_cast<Handle*>(fi->fh));
  }
  fuse_reply_err(req, 0);
}

}  // namespace

// Unlocks first so that no other request waits on the mutex during the reply. An err of 0 reports
// success.
void ReplyErr(std::unique_lock<std::mutex>& lock, fuse_req_t req, int err) {
  lock.unlock();
  fuse_reply_err(req, err);
}

void ReplyAttr(Mount& m, fuse_req_t req, fuse_ino_t ino) {
  std::unique_lock<std::mutex> lock(m.mu);
  int err = m.gate ? m.gate(lock, false, "getattr") : 0;
  Inode* n = err ? nullptr : Find(m, ino);
  if (!n) return ReplyErr(lock, req, err ? err : ENOENT);
  struct stat st;
  FillStat(*n, &st);
  lock.unlock();
  fuse_reply_attr(req, &st, kCacheTimeout);
}

// The caller must have released m.mu, which is locked again here when the reply fails. No release
// follows a failed open, so the handle is closed at once.
void ReplyOpen(Mount& m, fuse_req_t req, fuse_file_info* fi) {
  if (fuse_reply_open(req, fi) != 0) {
    std::lock_guard<std::mutex> lock(m.mu);
    CloseHandle(m, reinterpret_cast<Handle*>(fi->fh));
  }
}

void ReplyCreate(Mount& m, fuse_req_t req, const fuse_entry_param& e, fuse_file_info* fi) {
  if (fuse_reply_create(req, &e, fi) != 0) {
    std::lock_guard<std::mutex> lock(m.mu);
    CloseHandle(m, reinterpret_cast<Handle*>(fi->fh));
  }
}

// Operations left null are ones libfuse handles by itself, mostly by answering ENOSYS. The table
// is returned by value, so a file system can add its own operations before passing it to
// StartSession.
fuse_lowlevel_ops CoreOps() {
  fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof(ops));
  ops.lookup = OpLookup;
  ops.forget = OpForget;
  ops.forget_multi = OpForgetMulti;
  ops.getattr = OpGetattr;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.release = OpRelease;
  return ops;
}

// Returns an empty string on success, else the error text with m.se left null, so EndSession then
// does nothing. argv is taken by value because libfuse wants writable strings.
std::string StartSession(Mount& m, const fuse_lowlevel_ops& ops, std::vector<std::string> argv,
                         const std::string& mountpoint) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(cargv.size()), cargv.data());
  m.se = fuse_session_new(&args, &ops, sizeof(ops), &m);
  fuse_opt_free_args(&args);
  if (!m.se) return "fuse_session_new failed";
  if (fuse_session_mount(m.se, mountpoint.c_str()) != 0) {
    fuse_session_destroy(m.se);
    m.se = nullptr;
    return "cannot mount " + mountpoint;
  }
  return "";
}

// Clearing m.se makes a second call a no-op. Handles the kernel never released are freed only
// after the session is destroyed, and neither on_close nor on_drop runs for what is discarded
// here.
void EndSession(Mount& m) {
  if (!m.se) return;
  fuse_session_unmount(m.se);
  fuse_session* se = m.se;
  m.se = nullptr;
  fuse_session_destroy(se);
  std::lock_guard<std::mutex> lock(m.mu);
  for (Handle* h : m.handles) {
    if (h->ph) fuse_pollhandle_destroy(h->ph);
    delete h;
  }
  for (DirHandle* d : m.dirs) delete d;
  m.handles.clear();
  m.dirs.clear();
  m.inodes.clear();
}

std::thread StartThread(std::function<void()> fn) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  // A new thread inherits the signal mask of its creator, so the signals are blocked before it
  // starts and the old mask is restored afterwards. Blocking them inside the thread would leave a
  // gap in which it could receive one.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread t(std::move(fn));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace trvx_sim
