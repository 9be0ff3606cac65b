// trvx_sim: a FUSE stand-in for the trevanolix kernel driver.
//
// It serves one flat directory (mounted over a /dev stand-in). Every entry is a
// "node": a regular file that behaves like the driver's character device: a
// non-seekable stream of queued crash reports, pollable, recording writes.
// A unix socket takes line commands to create / remove nodes (always through
// the VFS, so inotify sees them), queue reports, script faults and read back
// what the reader did. See README.md beside this file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "fuse_core.h"
#include "proto.h"
#include "store.h"
#include "stream.h"

namespace trvx_sim {
namespace {

using Clock = std::chrono::steady_clock;

// Caps only the kept copy of a write, not the write itself: 5000 bytes are accepted and reported
// as len=5000, while data holds the first 4096.
constexpr size_t kMaxRecordedWriteBytes = 4096;

// One record per write request, refused ones included. OpWrite appends it under dev.mu, and it
// stays in memory until `writes NAME clear`.
struct WriteRecord {
  // Counts from 1 per node and goes on after `writes NAME clear`: after three writes and a clear,
  // the next record is seq=4. A gap between listings therefore shows what was cleared.
  uint64_t seq = 0;
  timespec when{};
  uint64_t size = 0;
  std::string data;  // first kMaxRecordedWriteBytes bytes
  int err = 0;       // 0: accepted
};

// What a node is beside its inode; it outlives the inode (state of removed nodes).
struct Node {
  std::string name;
  bool linked = true;

  // The front report is the one being read. Ownership is shared so that OpRead can still copy
  // bytes from a report after dropping dev.mu, even if a write or a command pops it meanwhile.
  std::deque<std::shared_ptr<Report>> queue;
  std::deque<Event> faults;  // node-level, consumed by the next reads
  bool faults_repeat = false;  // `fault NAME always ...`: each consumed event goes to the back
  // Until this instant Readable() is false. The default, the clock's epoch, means no stall.
  Clock::time_point stall_until{};
  // Raw pointers, entered by OpenNode and taken out by OnClose. NotifyPollers and StateLine
  // dereference them, so a closed handle must not stay in here.
  std::set<Handle*> opens;

  std::vector<WriteRecord> writes;
  uint64_t write_seq = 0;
  int wfail_errno = 0;
  // Above 0 it is the number of writes still to be refused, and OpWrite counts it down. 0 accepts
  // writes.
  int64_t wfail_left = 0;  // -1: every write fails

  // Running totals over the node's life. `clear NAME` empties the queue and the faults but leaves
  // these alone, so a test compares values from before and after a step.
  uint64_t reads = 0, delivered = 0, eagain = 0, errors = 0, ends = 0, invalidations = 0,
           opens_total = 0, polls = 0, max_request = 0, queued_total = 0, open_failures = 0;
};

// How report_count is presented for a name. It is kept per name and not per node, so it can be set
// before the node exists, and a node created again under the same name carries on with the old
// count.
struct Attr {
  enum Mode { kAuto, kMissing, kEmpty, kCustom, kFifo };
  // Reports queued so far under this name. Reading or dropping a report does not lower it; `attr
  // NAME count N` sets it anew.
  uint64_t count = 0;
  Mode mode = kAuto;
  std::string content;
};

// The device mount; dev.mu also guards g.
Mount dev;

// Everything that is not part of one node. The path strings and the pipes are set in SimMain
// before the helper threads start and are then read without a lock; the rest needs dev.mu.
struct State {
  std::string mount, sysfs, control;
  uint64_t next_report_id = 1;
  std::map<std::string, std::shared_ptr<Node>> last_by_name;  // includes removed nodes
  std::map<std::string, Attr> attrs;
  // openfault: opens of the node of that name fail with the errno until cleared; kept by
  // name, so it also holds for a node created later.
  std::map<std::string, int> open_faults;
  // Ends of stalls, earliest first, worked off by TimerLoop. The weak pointer keeps a pending
  // entry from holding a node that nothing else refers to.
  std::multimap<Clock::time_point, std::weak_ptr<Node>> timers;
  // holddir: opendir waits (before listing) while hold_opendir is set; dirs_held counts waiters.
  bool hold_opendir = false;
  int dirs_held = 0;
  int stop_pipe[2] = {-1, -1};  // signal handler -> watcher thread
  int wake_pipe[2] = {-1, -1};  // watcher -> control thread
};

State g;

// ---------------------------------------------------------------- helpers

std::shared_ptr<Node> NodeOf(const Handle* h) { return std::static_pointer_cast<Node>(h->own); }

// The cast is unchecked. CreateNodeLocked attaches a Node to each inode it makes, but the root
// gets none, so callers must rule out the root first, as OpOpen does.
std::shared_ptr<Node> NodeOf(const Inode& n) { return std::static_pointer_cast<Node>(n.own); }

Inode& Root() { return *Find(dev, FUSE_ROOT_ID); }

// A waiting fault counts as readable although there may be no report: the reader has to be drawn
// into a read() for the fault to take effect. A stall hides both.
bool Readable(const Node& n, Clock::time_point now) {
  if (dev.shutdown || now < n.stall_until) return false;
  return !n.queue.empty() || !n.faults.empty();
}

// Wakes every poller of the node; caller holds dev.mu.
void NotifyPollers(Node& n) {
  // During shutdown the FUSE session is being taken down, so no more notifications are sent into
  // it.
  if (dev.shutdown) return;
  // A notification only makes the kernel poll again; OpPoll then works out the real state. A
  // needless call thus costs one extra poll and cannot report false readiness.
  for (Handle* h : n.opens) {
    if (h->ph) fuse_lowlevel_notify_poll(h->ph);
  }
}

// Writes trvx_<name>/report_count in the sysfs stand-in; caller holds dev.mu.
std::string WriteAttr(const std::string& name) {
  // Creates the entry on first use, which gives mode auto and count 0, so the file then reads "0"
  // and a newline.
  const Attr& a = g.attrs[name];
  std::string dir = g.sysfs + "/" + name;
  std::string path = dir + "/report_count";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return "mkdir " + dir + ": " + strerror(errno);
  }
  if (a.mode == Attr::kMissing || a.mode == Attr::kFifo) {
    // The old file goes first in both modes, because mkfifo() fails on an existing path. A file
    // that is already absent is no error.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return "unlink: " + std::string(strerror(errno));
    // A FIFO nobody writes: a reader that opens or reads it blocking waits for ever.
    if (a.mode == Attr::kFifo && mkfifo(path.c_str(), 0644) != 0) {
      return "mkfifo " + path + ": " + strerror(errno);
    }
    return "";
  }
  std::string content;
  // Only this mode adds a newline. Custom content is written exactly as given, and in empty mode
  // content stays empty, which leaves a file of length 0.
  if (a.mode == Attr::kAuto) content = std::to_string(a.count) + "\n";
  if (a.mode == Attr::kCustom) content = a.content;
  // The text goes to a temporary name in the same directory and is then renamed over report_count.
  // A reader that opens the file meanwhile sees the old or the new text, never a part of it. The
  // rename also replaces a FIFO left by an earlier mode.
  std::string tmp = dir + "/.report_count.tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + tmp + ": " + strerror(errno);
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) return "write " + path + ": " + strerror(errno);
  return "";
}

// ---------------------------------------------------------------- FUSE ops

void OpInit(void*, fuse_conn_info* conn) {
  // One request per read() of up to max_pages; split requests in parallel
  // would break the stream order.
  conn->want &= ~FUSE_CAP_ASYNC_DIO;
  conn->want &= ~FUSE_CAP_ASYNC_READ;
  conn->want &= ~FUSE_CAP_SPLICE_READ;
}

// A held listing lets a test create a node after the reader's watch is in place but before the
// listing is taken.
int Gate(std::unique_lock<std::mutex>& lock, bool, const std::string& what) {
  if (what == "opendir" && g.hold_opendir) {
    g.dirs_held++;
    // Waiting gives up dev.mu, so nodes can be created and commands run while the listing is held.
    // Shutdown ends the wait too, or the FUSE worker would never return.
    dev.cv.wait(lock, [] { return !g.hold_opendir || dev.shutdown; });
    g.dirs_held--;
  }
  return 0;
}

// Counterpart of the insert in OpenNode. Without it NotifyPollers would use a handle that is gone.
void OnClose(Handle* h) { NodeOf(h)->opens.erase(h); }

void SetStreamFlags(fuse_file_info* fi) {
  // With direct_io the kernel bypasses the page cache, so a read() reaches OpRead with its own
  // size and a short answer is passed on as it is. The scripted piece sizes and errors depend on
  // that.
  fi->direct_io = 1;
  fi->nonseekable = 1;
  fi->keep_cache = 0;
  fi->noflush = 1;
}

// Creates a node in the root (the only directory); caller holds dev.mu. Returns errno.
int CreateNodeLocked(fuse_ino_t parent, const std::string& name, Inode** out) {
  if (parent != FUSE_ROOT_ID) return ENOENT;
  if (Root().entries.count(name)) return EEXIST;
  auto node = std::make_shared<Node>();
  node->name = name;
  Inode& n = AddInode(dev, FUSE_ROOT_ID, name, S_IFREG | 0666);
  // The inode and last_by_name share the node. Once the inode is gone, last_by_name still keeps
  // the counters and recorded writes within reach of `state` and `writes`.
  n.own = node;
  n.attr.st_blksize = 131072;
  n.attr.st_atim = n.attr.st_mtim = n.attr.st_ctim = RealtimeNow();
  // A name created again replaces the earlier node here, so from then on the removed node's state
  // cannot be looked up by name.
  g.last_by_name[name] = node;
  *out = &n;
  return 0;
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  std::unique_lock<std::mutex> lock(dev.mu);
  Inode* n = nullptr;
  // Device inodes would be handed to a real driver.
  int err = parent != FUSE_ROOT_ID ? ENOENT : !S_ISREG(mode) ? EPERM : CreateNodeLocked(parent, name, &n);
  if (err) return ReplyErr(lock, req, err);
  // The entry is copied out while the lock is held; after the unlock another request may remove
  // the node, so n must not be used any more.
  fuse_entry_param e = EntryOf(*n);
  lock.unlock();
  fuse_reply_entry(req, &e);
}

// Registers an open of the node; caller holds dev.mu.
void OpenNode(Inode& n, fuse_file_info* fi) {
  // The insert into opens is undone by OnClose. Both callers run this under dev.mu and send their
  // reply only after unlocking.
  Handle* h = OpenHandle(dev, n, fi);
  auto node = NodeOf(n);
  node->opens.insert(h);
  node->opens_total++;
  SetStreamFlags(fi);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  std::unique_lock<std::mutex> lock(dev.mu);
  Inode* n = nullptr;
  int err = CreateNodeLocked(parent, name, &n);
  if (err) return ReplyErr(lock, req, err);
  OpenNode(*n, fi);
  fuse_entry_param e = EntryOf(*n);
  lock.unlock();
  ReplyCreate(dev, req, e, fi);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::unique_lock<std::mutex> lock(dev.mu);
  auto it = Root().entries.find(name);
  if (parent != FUSE_ROOT_ID || it == Root().entries.end()) return ReplyErr(lock, req, ENOENT);
  // Done while the directory entry still exists, since the entry's inode number is what leads to
  // the node. Open handles keep working on the unlinked node; `state` then shows live=0.
  NodeOf(*Find(dev, it->second))->linked = false;
  UnlinkEntry(dev, Root(), name);
  lock.unlock();
  fuse_reply_err(req, 0);
}

// touch / O_TRUNC land here; a node has no size or times to change.
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) { ReplyAttr(dev, req, ino); }

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::unique_lock<std::mutex> lock(dev.mu);
  Inode* n = Find(dev, ino);
  // The root is refused before NodeOf is used, because it has no Node behind it.
  int err = ino == FUSE_ROOT_ID ? EISDIR : !n ? ENOENT : 0;
  if (err) return ReplyErr(lock, req, err);
  // Looked up on each open and not used up by it, so all later opens fail too until `openfault
  // NAME off`. A refused open raises open_failures but not opens_total.
  auto fault = g.open_faults.find(NodeOf(*n)->name);
  if (fault != g.open_faults.end()) {
    NodeOf(*n)->open_failures++;
    return ReplyErr(lock, req, fault->second);
  }
  OpenNode(*n, fi);
  lock.unlock();
  ReplyOpen(dev, req, fi);
}

void OpPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  // Writing never blocks here, so a node is reported writable whatever its queue holds.
  unsigned revents = POLLOUT | POLLWRNORM;
  {
    std::lock_guard<std::mutex> lock(dev.mu);
    // The kernel passes a poll handle only if it wants to be told of a change. The newest one
    // replaces the one kept so far, which has to be destroyed here. Storing it and testing
    // Readable() happen under one lock, so a report queued in between cannot go unnoticed: it is
    // either seen now or notified through the new handle.
    if (ph) {
      if (h->ph) fuse_pollhandle_destroy(h->ph);
      h->ph = ph;
    }
    NodeOf(h)->polls++;
    if (Readable(*NodeOf(h), Clock::now())) revents |= POLLIN | POLLRDNORM;
  }
  fuse_reply_poll(req, revents);
}

// Lives on the stack of one OpRead call and is guarded by dev.mu. OpRead must withdraw the
// callback before it returns.
struct HeldRead {
  bool interrupted = false;
};

void OnInterrupt(fuse_req_t, void* data) {
  std::lock_guard<std::mutex> lock(dev.mu);
  static_cast<HeldRead*>(data)->interrupted = true;
  dev.cv.notify_all();
}

// Each read takes one step: a node-level fault first, then an event of the front report, then data
// or the end of that report. The step is chosen and the progress is booked under dev.mu, while
// copying and replying happen after the unlock. The loop comes round again only after a delay
// event, because all other outcomes break out of it.
void OpRead(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  HeldRead held;
  bool registered = false;
  int err = 0;
  bool eof = false;
  std::shared_ptr<Report> rep;
  uint64_t at = 0;
  size_t n = 0;

  std::unique_lock<std::mutex> lock(dev.mu);
  std::shared_ptr<Node> node = NodeOf(h);
  node->reads++;
  node->max_request = std::max<uint64_t>(node->max_request, size);
  while (true) {
    if (dev.shutdown) {
      err = EIO;
      break;
    }
    if (held.interrupted) {
      err = EINTR;
      break;
    }
    const auto now = Clock::now();
    bool have_event = false, node_event = false;
    Event ev;
    // Faults come before the stall and queue checks, so they also hit a read on an empty queue. In
    // repeat mode the event goes to the back: "eagain error:EIO" gives EAGAIN, EIO, EAGAIN, EIO
    // and so on.
    if (!node->faults.empty()) {
      ev = node->faults.front();
      node->faults.pop_front();
      if (node->faults_repeat) node->faults.push_back(ev);
      have_event = node_event = true;
    } else if (now < node->stall_until || node->queue.empty()) {
      err = EAGAIN;
      node->eagain++;
      break;
    } else {
      Report& r = *node->queue.front();
      // Set even if this read ends in an event and delivers no byte. From here on an invalidating
      // write drops the report.
      r.started = true;
      // Tested before the end of the report, so an event placed exactly at the report's length
      // still fires. Each read uses up one event; several at one offset fire in successive reads,
      // except that a delay goes straight on to the next.
      if (r.next_event < r.events.size() && r.events[r.next_event].offset <= r.pos) {
        ev = r.events[r.next_event++];
        have_event = true;
      }
    }
    if (have_event) {
      if (ev.kind == Event::kDelay) {
        if (!registered) {
          // Lets a reader killed meanwhile (FUSE_INTERRUPT) end the wait.
          lock.unlock();
          // libfuse calls the callback at once if the request was already interrupted, and
          // OnInterrupt takes dev.mu. Registering with the lock held would therefore deadlock.
          fuse_req_interrupt_func(req, OnInterrupt, &held);
          registered = true;
          lock.lock();
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(ev.arg);
        dev.cv.wait_until(lock, deadline, [&] { return dev.shutdown || held.interrupted; });
        // The lock was free during the wait, so the queue, the faults and the shutdown flag may
        // all have changed. The loop starts over and looks at them afresh. The delay itself was
        // already taken off its list or stepped over.
        continue;
      }
      if (ev.kind == Event::kEagain) {
        err = EAGAIN;
        node->eagain++;
      } else if (ev.kind == Event::kStall) {
        // The timer entry wakes pollers when the stall ends, and the notify_all lets TimerLoop see
        // that its earliest deadline may have moved.
        node->stall_until = now + std::chrono::milliseconds(ev.arg);
        g.timers.emplace(node->stall_until, node);
        dev.cv.notify_all();
        err = EAGAIN;
        node->eagain++;
      } else if (ev.kind == Event::kError) {
        err = ev.arg;
        node->errors++;
      } else if (ev.kind == Event::kEnd) {
        // Premature end of data: the rest of the current report is gone.
        if (!node->queue.empty() && (!node_event || node->queue.front()->started)) {
          node->queue.pop_front();
        }
        eof = true;
        node->ends++;
      }
      break;
    }
    Report& r = *node->queue.front();
    // A fully delivered report is removed by the read after its last byte, and that read returns 0
    // bytes. The reader thus sees an end of file between two reports, never bytes of both in one
    // read.
    if (r.pos >= r.length) {
      node->queue.pop_front();
      eof = true;
      node->ends++;
      break;
    }
    // The length is the smallest of the request, the rest of the report, the way to the next event
    // and the piece or cap. With length 1288, an event at 1000 and pieces=288, a read of 131072
    // gets 288 bytes, the next gets 1000 - 288 = 712, and the one after meets the event.
    uint64_t len = std::min<uint64_t>(size, r.length - r.pos);
    // An event still pending here lies beyond pos, or it would have fired above, so the
    // subtraction cannot wrap.
    if (r.next_event < r.events.size()) len = std::min(len, r.events[r.next_event].offset - r.pos);
    if (r.next_piece < r.pieces.size()) {
      // A piece is used up by one read even if another limit made that read shorter. max_per_read
      // applies only once the list is exhausted.
      len = std::min<uint64_t>(len, r.pieces[r.next_piece++]);
    } else if (r.max_per_read) {
      len = std::min<uint64_t>(len, r.max_per_read);
    }
    at = r.pos;
    n = static_cast<size_t>(len);
    // Progress is booked before the bytes are copied, so a second read running in parallel starts
    // behind this range and does not get the same bytes.
    r.pos += len;
    node->delivered += len;
    rep = node->queue.front();
    break;
  }
  lock.unlock();
  // Must come before the reply, which ends the life of req, and outside dev.mu, which OnInterrupt
  // needs. After it no callback can reach the HeldRead on this stack.
  if (registered) fuse_req_interrupt_func(req, nullptr, nullptr);

  if (err) {
    fuse_reply_err(req, err);
  } else if (eof || n == 0) {
    fuse_reply_buf(req, nullptr, 0);
  } else {
    // One buffer per worker thread, at least 1 MiB and grown on demand. The copy runs without
    // dev.mu, so filling a large read does not hold up other requests or commands.
    thread_local std::vector<char> buf;
    if (buf.size() < n) buf.resize(std::max<size_t>(n, 1 << 20));
    if (!rep->Fill(at, buf.data(), n)) {
      fuse_reply_err(req, EIO);
    } else {
      fuse_reply_buf(req, buf.data(), n);
    }
  }
}

void OpWrite(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(dev.mu);
    Node& n = *NodeOf(h);
    WriteRecord rec;
    rec.seq = ++n.write_seq;
    rec.when = RealtimeNow();
    rec.size = size;
    rec.data.assign(data, std::min(size, kMaxRecordedWriteBytes));
    // A scripted failure wins over the content: a refused 0x01 byte is recorded but drops no
    // report. The value -1 is never counted down and so refuses writes until it is changed.
    if (n.wfail_left != 0) {
      err = n.wfail_errno;
      if (n.wfail_left > 0) n.wfail_left--;
    } else if (size == 1 && data[0] == 0x01) {
      // Invalidation: the reader says the current report is unusable. The rest
      // of the report it has begun reading is dropped, so the next read starts
      // the next report. A report no read has touched yet is kept.
      if (!n.queue.empty() && n.queue.front()->started) {
        n.queue.pop_front();
        n.invalidations++;
      }
    }
    rec.err = err;
    n.writes.push_back(std::move(rec));
  }
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_write(req, size);
  }
}


// Starts from the shared core operations and replaces only those that act differently for device
// nodes.
fuse_lowlevel_ops MakeOps() {
  fuse_lowlevel_ops ops = CoreOps();
  ops.init = OpInit;
  ops.setattr = OpSetattr;
  ops.mknod = OpMknod;
  ops.create = OpCreate;
  ops.unlink = OpUnlink;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.poll = OpPoll;
  return ops;
}

// ---------------------------------------------------------------- threads

void TimerLoop() {
  // Serves the stalls of all nodes from one thread. After each wait it looks at the earliest entry
  // again, since a shorter stall may have been added while it slept.
  std::unique_lock<std::mutex> lock(dev.mu);
  while (!dev.shutdown) {
    if (g.timers.empty()) {
      dev.cv.wait(lock);
      continue;
    }
    const auto first = g.timers.begin()->first;
    if (Clock::now() < first) {
      dev.cv.wait_until(lock, first);
      continue;
    }
    auto node = g.timers.begin()->second.lock();
    g.timers.erase(g.timers.begin());
    // The node may have been stalled again since this entry was made. With stalls of 100 ms read
    // at 0 and 500 ms read at 10, the entry at 100 finds the node stalled until 510 and stays
    // silent; the entry at 510 wakes the pollers.
    if (node && Readable(*node, Clock::now())) NotifyPollers(*node);
  }
}

void BeginShutdown() {
  {
    std::lock_guard<std::mutex> lock(dev.mu);
    // Set under the lock, so a thread that has just tested its wait condition cannot miss the
    // wake-up. Held reads then answer EIO, held listings go on and TimerLoop ends.
    dev.shutdown = true;
    dev.cv.notify_all();
  }
  char c = 'x';
  if (write(g.wake_pipe[1], &c, 1) < 0) {
  }
}

// Releases held reads as soon as a stop signal arrives, independent of what
// the control thread is busy with.
void WatcherLoop() {
  char c;
  while (read(g.stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  BeginShutdown();
}

// Runs as a signal handler, so it may not take dev.mu or use the condition variable. It flags the
// session to exit and sends one byte, and the watcher thread does the rest. errno is restored for
// the code that was interrupted.
void OnSignal(int) {
  int saved = errno;
  if (dev.se) fuse_session_exit(dev.se);
  char c = 's';
  if (write(g.stop_pipe[1], &c, 1) < 0) {
  }
  errno = saved;
}

// ---------------------------------------------------------------- control

const char kHelp[] =
    "create NAME...            create nodes (mknod through the mount)\n"
    "remove NAME...            remove nodes (unlink through the mount)\n"
    "list                      one line per node\n"
    "queue NAME [key=value...] queue a report, keys:\n"
    "    file=PATH | hex=HEX   raw stream start instead of the generated header\n"
    "    reason= magic= version= header_size= coredump_size= unused=  header fields\n"
    "    body=SIZE pattern=counter|zero|random|byte:HH|text:STR seed=N | bodyfile=PATH\n"
    "    truncate=N pieces=A,B,... max=N count=N\n"
    "    event=OFFSET:eagain|stall:MS|error:ERRNO|end|delay:MS  (OFFSET: N, body[+N], end[-N])\n"
    "fault NAME [always] KIND[:ARG]...  node-level events for the next reads (always: the\n"
    "                          list repeats until cleared); fault NAME clear\n"
    "failwrite NAME ERRNO [N|always] | failwrite NAME off\n"
    "openfault NAME ERRNO | openfault NAME off   opens of the node fail until off\n"
    "writes NAME [clear]       recorded writes\n"
    "state NAME                queue state and counters\n"
    "clear NAME                drop queued reports and faults\n"
    "attr NAME auto|missing|empty|fifo|content TEXT|count N\n"
    "holddir on|release|state  hold the next directory listings until release\n"
    "ping | help | quit\n";

std::shared_ptr<Node> FindNodeLocked(const std::string& name, bool include_removed) {
  auto it = Root().entries.find(name);
  // A live node wins over a removed one of the same name. Commands that script future behaviour
  // ask for live nodes only, while `state`, `writes` and `clear` also accept removed ones.
  if (it != Root().entries.end()) return NodeOf(*Find(dev, it->second));
  if (include_removed) {
    auto old = g.last_by_name.find(name);
    if (old != g.last_by_name.end()) return old->second;
  }
  return nullptr;
}

// Names become path components below the mount and the sysfs directory, so a slash or a dot entry
// would lead elsewhere. NUL is checked because the tokeniser can produce it by escape, and c_str()
// would cut the name there.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string StateLine(const Node& n) {
  uint64_t bytes = 0;
  // Counts what is still to be delivered: two reports of 1288 bytes, the first read up to 288,
  // give 1000 + 1288 = 2288.
  for (const auto& r : n.queue) bytes += r->length - r->pos;
  size_t pollers = 0;
  for (const Handle* h : n.opens) pollers += h->ph ? 1 : 0;
  const Attr& a = g.attrs[n.name];
  std::ostringstream out;
  out << "name=" << Quote(n.name) << " live=" << (n.linked ? 1 : 0) << " reports=" << n.queue.size()
      << " bytes=" << bytes << " pos=" << (n.queue.empty() ? 0 : n.queue.front()->pos)
      << " open=" << n.opens.size() << " pollers=" << pollers << " opens=" << n.opens_total
      << " reads=" << n.reads << " delivered=" << n.delivered << " eagain=" << n.eagain
      << " errors=" << n.errors << " ends=" << n.ends << " invalidations=" << n.invalidations
      << " writes=" << n.writes.size() << " faults=" << n.faults.size()
      << " repeat=" << (n.faults_repeat ? 1 : 0) << " polls=" << n.polls
      << " queued=" << n.queued_total << " maxreq=" << n.max_request << " report_count=" << a.count
      << " openfails=" << n.open_failures;
  return out.str();
}

void CmdQueue(const std::vector<std::string>& w, Response* r) {
  if (w.size() < 2) return r->Err("usage: queue NAME [key=value...]");
  std::vector<std::string> kv(w.begin() + 2, w.end());
  uint64_t copies = 1;
  std::string error;
  std::vector<std::shared_ptr<Report>> reports;
  // Building happens before dev.mu is taken, so reads go on meanwhile, and nothing is queued if a
  // word is wrong.
  auto first = BuildReport(kv, &copies, &error);
  if (!first) return r->Err(error);
  reports.emplace_back(std::move(first));
  for (uint64_t i = 1; i < copies; ++i) {
    // Each copy is built separately because a report carries its own read position and event
    // progress.
    auto more = BuildReport(kv, &copies, &error);
    if (!more) return r->Err(error);
    reports.emplace_back(std::move(more));
  }
  std::lock_guard<std::mutex> lock(dev.mu);
  auto n = FindNodeLocked(w[1], false);
  if (!n) return r->Err("no such node: " + w[1]);
  uint64_t first_id = g.next_report_id;
  Attr& a = g.attrs[n->name];
  // Ids are consecutive within one command since the lock is held throughout, so the first id in
  // the answer is enough to work out the others.
  for (auto& rep : reports) {
    rep->id = g.next_report_id++;
    a.count++;
    n->queued_total++;
  }
  // The attribute is updated before the reports become readable.
  std::string attr_error = WriteAttr(n->name);
  for (auto& rep : reports) n->queue.push_back(rep);
  NotifyPollers(*n);
  r->status = "ok id=" + std::to_string(first_id) + " length=" + std::to_string(reports[0]->length) +
              " report_count=" + std::to_string(a.count);
  // A failed attribute write is only a warning, as the reports have been queued all the same.
  if (!attr_error.empty()) r->lines.push_back("warning " + EscapeLine(attr_error));
}

void CmdFault(const std::vector<std::string>& w, Response* r) {
  if (w.size() < 3) return r->Err("usage: fault NAME [always] KIND[:ARG]... | fault NAME clear");
  const bool repeat = w[2] == "always";
  if (repeat && w.size() < 4) return r->Err("usage: fault NAME always KIND[:ARG]...");
  std::vector<Event> events;
  // All words are parsed before the node is touched, so one bad event leaves the existing script
  // as it was.
  if (w[2] != "clear") {
    for (size_t i = repeat ? 3 : 2; i < w.size(); ++i) {
      Event ev;
      std::string error;
      if (!Event::Parse(w[i], false, 0, 0, &ev, &error)) return r->Err(error);
      events.push_back(ev);
    }
  }
  std::lock_guard<std::mutex> lock(dev.mu);
  auto n = FindNodeLocked(w[1], false);
  if (!n) return r->Err("no such node: " + w[1]);
  if (w[2] == "clear") {
    n->faults.clear();
    n->faults_repeat = false;
  } else {
    // A repeating list replaces whatever was scripted; events added later join the cycle.
    if (repeat) n->faults.clear();
    n->faults_repeat = n->faults_repeat || repeat;
    for (const auto& ev : events) n->faults.push_back(ev);
    NotifyPollers(*n);
  }
  r->status = "ok faults=" + std::to_string(n->faults.size());
}

void CmdFailWrite(const std::vector<std::string>& w, Response* r) {
  if (w.size() < 3 || w.size() > 4) return r->Err("usage: failwrite NAME ERRNO [N|always] | failwrite NAME off");
  int err = 0;
  // Without a count just the next write fails.
  int64_t count = 1;
  if (w[2] == "off") {
    count = 0;
  } else if (!ParseErrno(w[2], &err)) {
    return r->Err("bad errno " + w[2]);
  }
  if (w.size() == 4) {
    uint64_t c = 0;
    if (w[3] == "always") {
      count = -1;
    } else if (ParseU64(w[3], &c) && c > 0 && c < INT64_MAX) {
      count = static_cast<int64_t>(c);
    } else {
      return r->Err("bad count " + w[3]);
    }
  }
  std::lock_guard<std::mutex> lock(dev.mu);
  auto n = FindNodeLocked(w[1], false);
  if (!n) return r->Err("no such node: " + w[1]);
  n->wfail_errno = err;
  n->wfail_left = count;
}

void CmdOpenFault(const std::vector<std::string>& w, Response* r) {
  if (w.size() != 3) return r->Err("usage: openfault NAME ERRNO | openfault NAME off");
  if (!ValidName(w[1])) return r->Err("bad name");
  int err = 0;
  // An errno of 0 is refused because err == 0 means "off" below. The node need not exist, so only
  // the form of the name is checked.
  if (w[2] != "off" && (!ParseErrno(w[2], &err) || err == 0)) return r->Err("bad errno " + w[2]);
  std::lock_guard<std::mutex> lock(dev.mu);
  if (err == 0) {
    g.open_faults.erase(w[1]);
  } else {
    g.open_faults[w[1]] = err;
  }
}

void CmdWrites(const std::vector<std::string>& w, Response* r) {
  if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "clear")) {
    return r->Err("usage: writes NAME [clear]");
  }
  std::lock_guard<std::mutex> lock(dev.mu);
  auto n = FindNodeLocked(w[1], true);
  if (!n) return r->Err("no such node: " + w[1]);
  for (const auto& rec : n->writes) {
    char when[64];
    snprintf(when, sizeof(when), "%lld.%09ld", static_cast<long long>(rec.when.tv_sec), rec.when.tv_nsec);
    r->lines.push_back("seq=" + std::to_string(rec.seq) + " t=" + when + " len=" + std::to_string(rec.size) +
                       " data=" + ToHex(rec.data) + " result=" + (rec.err ? ErrnoName(rec.err) : "ok"));
  }
  r->status = "ok " + std::to_string(n->writes.size());
  // Listing and clearing share one lock, so a write arriving in between is not lost: it is in this
  // listing or in the next.
  if (w.size() == 3) n->writes.clear();
}

void CmdState(const std::vector<std::string>& w, Response* r) {
  if (w.size() != 2) return r->Err("usage: state NAME");
  std::lock_guard<std::mutex> lock(dev.mu);
  auto n = FindNodeLocked(w[1], true);
  if (!n) return r->Err("no such node: " + w[1]);
  r->status = "ok " + StateLine(*n);
}

void CmdClear(const std::vector<std::string>& w, Response* r) {
  if (w.size() != 2) return r->Err("usage: clear NAME");
  std::lock_guard<std::mutex> lock(dev.mu);
  auto n = FindNodeLocked(w[1], true);
  if (!n) return r->Err("no such node: " + w[1]);
  // Leaves report_count, the recorded writes and any write or open failures in force. A leftover
  // timer entry does no harm, because TimerLoop asks Readable() first.
  n->queue.clear();
  n->faults.clear();
  n->faults_repeat = false;
  n->stall_until = {};
}

void CmdAttr(const std::vector<std::string>& w, Response* r) {
  if (w.size() < 3) return r->Err("usage: attr NAME auto|missing|empty|fifo|content TEXT|count N");
  if (!ValidName(w[1])) return r->Err("bad name");
  std::lock_guard<std::mutex> lock(dev.mu);
  Attr& a = g.attrs[w[1]];
  const std::string& mode = w[2];
  uint64_t count = 0;
  if (mode == "auto" && w.size() == 3) {
    a.mode = Attr::kAuto;
  } else if (mode == "missing" && w.size() == 3) {
    a.mode = Attr::kMissing;
  } else if (mode == "empty" && w.size() == 3) {
    a.mode = Attr::kEmpty;
  } else if (mode == "fifo" && w.size() == 3) {
    a.mode = Attr::kFifo;
  } else if (mode == "content" && w.size() == 4) {
    a.mode = Attr::kCustom;
    a.content = w[3];
  } else if (mode == "count" && w.size() == 4 && ParseU64(w[3], &count)) {
    // Setting a count also returns to auto mode, the one mode that shows it. After `count 5`,
    // queueing three reports gives 8.
    a.mode = Attr::kAuto;
    a.count = count;
  } else {
    return r->Err("usage: attr NAME auto|missing|empty|fifo|content TEXT|count N");
  }
  std::string error = WriteAttr(w[1]);
  if (!error.empty()) r->Err(error);
}

// False ends the control conversation and is returned only for `quit`; errors are reported in *r
// and still give true. The caller must pass at least one word, as w[0] is read unchecked.
bool Execute(const std::vector<std::string>& w, Response* r) {
  const std::string& cmd = w[0];
  if (StoreCommand(w, r)) return true;
  if (cmd == "ping") {
    r->status = "ok trvx_sim";
  } else if (cmd == "help") {
    std::istringstream in(std::string(kHelp) + kStoreHelp);
    std::string line;
    while (std::getline(in, line)) r->lines.push_back(line);
  } else if (cmd == "create" || cmd == "remove") {
    if (w.size() < 2) {
      r->Err("usage: " + cmd + " NAME...");
      return true;
    }
    for (size_t i = 1; i < w.size(); ++i) {
      if (!ValidName(w[i])) {
        r->Err("bad node name");
        return true;
      }
      // Through the VFS on purpose: only then does inotify report it.
      std::string path = g.mount + "/" + w[i];
      // dev.mu must not be held here: the call comes back through the kernel as OpMknod or
      // OpUnlink on a FUSE worker, which takes that lock. The command stops at the first failing
      // name, and the names before it stay created or removed.
      int rc = cmd == "create" ? mknod(path.c_str(), S_IFREG | 0666, 0) : unlink(path.c_str());
      if (rc != 0) {
        r->Err(cmd + " " + w[i] + ": " + strerror(errno));
        return true;
      }
    }
  } else if (cmd == "list") {
    std::lock_guard<std::mutex> lock(dev.mu);
    for (const auto& [name, ino] : Root().entries) r->lines.push_back(StateLine(*NodeOf(*Find(dev, ino))));
    r->status = "ok " + std::to_string(Root().entries.size());
  } else if (cmd == "state" || cmd == "pending") {
    CmdState(w, r);
  } else if (cmd == "clear") {
    CmdClear(w, r);
  } else if (cmd == "queue") {
    CmdQueue(w, r);
  } else if (cmd == "fault") {
    CmdFault(w, r);
  } else if (cmd == "failwrite") {
    CmdFailWrite(w, r);
  } else if (cmd == "openfault") {
    CmdOpenFault(w, r);
  } else if (cmd == "writes") {
    CmdWrites(w, r);
  } else if (cmd == "attr") {
    CmdAttr(w, r);
  } else if (cmd == "holddir") {
    std::lock_guard<std::mutex> lock(dev.mu);
    if (w.size() == 2 && w[1] == "on") {
      g.hold_opendir = true;
    } else if (w.size() == 2 && w[1] == "release") {
      g.hold_opendir = false;
      dev.cv.notify_all();
    } else if (!(w.size() == 2 && w[1] == "state")) {
      r->Err("usage: holddir on|release|state");
      return true;
    }
    // The woken listings need dev.mu to count themselves out, so `release` still includes them:
    // with one waiter it answers held=1 holding=0, and a later `state` shows held=0.
    r->status = "ok held=" + std::to_string(g.dirs_held) + " holding=" + (g.hold_opendir ? "1" : "0");
  } else if (cmd == "quit") {
    r->status = "ok bye";
    return false;
  } else {
    r->Err("unknown command '" + cmd + "' (try help)");
  }
  return true;
}

// ---------------------------------------------------------------- main

void Usage(FILE* out) {
  fprintf(out,
          "usage: trvx_sim --mount DIR --sysfs DIR --control SOCKET [--store DIR] [-f] [fuse options]\n"
          "       trvx_sim ctl SOCKET [COMMAND ARGS...]\n"
          "Serves simulated trvx_* driver nodes in DIR; prints 'trvx_sim ready ...' once\n"
          "the mount is live and SOCKET accepts commands. --store serves a volatile dump\n"
          "directory on DIR as well. Commands:\n%s%s",
          kHelp, kStoreHelp);
}

// Needs an existing path and returns an empty string otherwise, with errno left for the message.
// Paths are made absolute because going to the background changes the working directory to the
// root.
std::string Absolute(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return "";
  std::string out(real);
  free(real);
  return out;
}

int SimMain(int argc, char** argv) {
  std::string mount, sysfs, control, store;
  bool foreground = false;
  std::vector<std::string> fuse_argv = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        fprintf(stderr, "trvx_sim: %s needs a value\n", a.c_str());
        exit(2);
      }
      *out = argv[++i];
    };
    if (a == "--mount") {
      value(&mount);
    } else if (a == "--sysfs") {
      value(&sysfs);
    } else if (a == "--control") {
      value(&control);
    } else if (a == "--store") {
      value(&store);
    } else if (a == "-f" || a == "--foreground") {
      foreground = true;
    } else if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else {
      // Unknown options are left for libfuse to accept or refuse.
      fuse_argv.push_back(a);
    }
  }
  if (mount.empty() || sysfs.empty() || control.empty()) {
    Usage(stderr);
    return 2;
  }
  if (mkdir(sysfs.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "trvx_sim: sysfs dir %s: %s\n", sysfs.c_str(), strerror(errno));
    return 1;
  }
  g.mount = Absolute(mount);
  g.sysfs = Absolute(sysfs);
  if (g.mount.empty() || g.sysfs.empty()) {
    fprintf(stderr, "trvx_sim: %s: %s\n", g.mount.empty() ? mount.c_str() : sysfs.c_str(), strerror(errno));
    return 1;
  }
  // The socket does not exist yet, so realpath() would fail on it; only the current directory is
  // resolved. Started in /tmp/t, "ctl.sock" becomes /tmp/t/ctl.sock.
  g.control = control[0] == '/' ? control : Absolute(".") + "/" + control;
  // The root and both hooks are in place before the session starts, so the first request already
  // finds them.
  Inode& root = AddRoot(dev, S_IFDIR | 0755);
  root.attr.st_atim = root.attr.st_mtim = root.attr.st_ctim = RealtimeNow();
  dev.gate = Gate;
  dev.on_close = OnClose;

  std::string opts = "fsname=trvx_sim,subtype=trvx_sim";
  // For other users libfuse refuses this option unless the system configuration permits it, so it
  // is added only for root.
  if (geteuid() == 0) opts += ",allow_other";
  fuse_argv.push_back("-o");
  fuse_argv.push_back(opts);

  // Made before the signal handlers are installed, because OnSignal writes to the stop pipe.
  if (pipe2(g.stop_pipe, O_CLOEXEC) != 0 || pipe2(g.wake_pipe, O_CLOEXEC) != 0) return 1;
  // A client that hangs up before its answer is sent must cause a failed write, not end the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::string error = StartSession(dev, MakeOps(), fuse_argv, g.mount);
  if (!error.empty()) {
    fprintf(stderr, "trvx_sim: %s\n", error.c_str());
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  std::string store_path;
  if (!store.empty()) {
    store_path = Absolute(store);
    error = store_path.empty() ? store + ": " + strerror(errno) : StoreStart(store_path, geteuid() == 0);
    if (!error.empty()) {
      fprintf(stderr, "trvx_sim: %s\n", error.c_str());
      EndSession(dev);
      return 1;
    }
  }
  int listen_fd = ListenUnix(g.control);
  if (listen_fd < 0) {
    StoreStop();
    EndSession(dev);
    return 1;
  }
  // In the background the pid changes with fuse_daemonize(), so only -f shows it.
  printf("trvx_sim ready mount=%s sysfs=%s control=%s", g.mount.c_str(), g.sysfs.c_str(), g.control.c_str());
  if (!store_path.empty()) printf(" store=%s", store_path.c_str());
  if (foreground) printf(" pid=%d", getpid());
  printf("\n");
  // Whoever started the program waits for this line. On a pipe it would sit in the buffer, and
  // going to the background redirects stdout.
  fflush(stdout);
  // A fork carries over only the calling thread, so the control, timer and watcher threads start
  // after it.
  if (!foreground) fuse_daemonize(0);

  // Helper threads never take the stop signals: they must reach the main thread, which sits in
  // the FUSE loop's wait.
  std::thread control_thread = StartThread([listen_fd] { ControlLoop(listen_fd, g.wake_pipe[0], Execute); });
  std::thread timer_thread = StartThread(TimerLoop);
  std::thread watcher_thread = StartThread(WatcherLoop);

  fuse_loop_config* cfg = fuse_loop_cfg_create();
  // A read in a scripted delay or a held listing occupies its worker for the whole wait, so this
  // also limits how many can be held at once while other requests are still served.
  fuse_loop_cfg_set_max_threads(cfg, 64);
  fuse_loop_cfg_set_idle_threads(cfg, 8);
  int rc = fuse_session_loop_mt(dev.se, cfg);
  fuse_loop_cfg_destroy(cfg);

  // The loop also ends on an external unmount: stop the helpers either way.
  char c = 'm';
  // After a signal the watcher may already have had its byte; the extra one then just stays in the
  // pipe.
  if (write(g.stop_pipe[1], &c, 1) < 0) {
  }
  // Once the watcher has ended, the shutdown flag is set for certain, which is what lets the timer
  // thread finish.
  watcher_thread.join();
  timer_thread.join();
  StoreStop();
  EndSession(dev);
  // The control thread may be inside a mknod or unlink on the mount, which nobody serves once the
  // loop has ended. It is therefore joined only after the session has been closed.
  control_thread.join();
  close(listen_fd);
  {
    std::lock_guard<std::mutex> lock(dev.mu);
    g.last_by_name.clear();
    g.timers.clear();
  }
  unlink(g.control.c_str());
  return rc < 0 ? 1 : 0;
}

}  // namespace
}  // namespace trvx_sim

int main(int argc, char** argv) {
  // Decided before any option parsing, as the client mode takes a socket and a command instead of
  // the server's options.
  if (argc >= 2 && strcmp(argv[1], "ctl") == 0) return trvx_sim::CtlMain(argc, argv);
  return trvx_sim::SimMain(argc, argv);
}
