// libFuzzer target: capture_crash_report over an arbitrary byte stream, header and body.
//
// Input: byte 0 sets the scene, the rest is what the device delivers.
//   bits 0-1  delivery: 0 a stream socket, 1 a pipe (the invalidation byte cannot be written
//             back), 2 a SOCK_SEQPACKET pair, one read per piece, 3 the same without an end of
//             data: the pieces are queued first and the descriptor is non-blocking, so the last
//             read fails with EAGAIN
//   bits 2-3  node: trvx_modem, trvx_gpu_fw, trvx_a, trvx_ (empty subsystem)
//   bits 4-5  older reports of that subsystem already stored and indexed (0..3; max_count is 3)
//   bit 6     dump_dir/coredump is missing, so no coredump file can be created
//   bit 7     the capture's clock is behind the stored reports
// For deliveries 2 and 3, byte 1 holds the number of pieces in its low four bits, followed by
// that many 16-bit little-endian piece lengths (0 is a piece of no bytes: a read returning 0).
// Whatever follows is one more piece, cut every 64 KiB.
//
// After the capture, everything it left is compared with what the README promises for the
// bytes the capture could read (a piece longer than the read asking for it loses its tail,
// as a datagram does): the outcome, the byte written back, the exact set of files in
// dump_dir and dump_dir/coredump with their content, and the index of the subsystem.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/crash_capture.h"
#include "daemon/config.h"
#include "fuzz_support.h"
#include "retention/artifact_index.h"

// Linked with --wrap: the descriptor's queue is all the driver will ever send, so a wait for
// the next stretch of a report ends at once, as it would after its time-out, and the capture's
// monotonic clock (monotonic_ms, mangled) moves on by that time-out, so the waits' accounting
// sees the time pass; and the files' content, not their durability, is what the checks below
// look at.
namespace {
int64_t skipped_ms = 0;
}  // namespace
extern "C" int64_t __real__Z12monotonic_msv();
extern "C" int64_t __wrap__Z12monotonic_msv() {
  return __real__Z12monotonic_msv() + skipped_ms;
}
extern "C" int __wrap_poll(struct pollfd*, nfds_t, int timeout_ms) {
  if (timeout_ms > 0) skipped_ms += timeout_ms;
  return 0;
}
extern "C" int __wrap_fsync(int) {
  return 0;
}
extern "C" int __wrap_fdatasync(int) {
  return 0;
}

namespace {

constexpr size_t kHeaderSize = 288;
constexpr size_t kBodyRead = 131072;  // what the capture asks for per body read
constexpr size_t kMaxPiece = 65536;
static_assert(kMaxPiece < kBodyRead, "a piece of the body is always read whole");
constexpr int64_t kClock = 1709647629;
constexpr char kStamp[] = "_2024-03-05_14-07-09";

enum Delivery { kStream = 0, kPipe = 1, kPieces = 2, kPiecesNoEnd = 3 };

const char* const kNodes[] = {"trvx_modem", "trvx_gpu_fw", "trvx_a", "trvx_"};

struct Scene {
  Delivery delivery;
  std::string node;
  std::string subsystem;
  unsigned stored;  // older reports on disk and in the index
  bool coredump_dir_missing;
  bool clock_behind;
  std::vector<std::string> pieces;  // in delivery order; a stream is one piece
};

Scene parse(const uint8_t* data, size_t size) {
  Scene s;
  const uint8_t flags = data[0];
  s.delivery = static_cast<Delivery>(flags & 3);
  s.node = kNodes[(flags >> 2) & 3];
  s.subsystem = s.node.substr(5);
  s.stored = (flags >> 4) & 3;
  s.coredump_dir_missing = flags & 0x40;
  s.clock_behind = flags & 0x80;

  size_t offset = 1;
  if (s.delivery == kPieces || s.delivery == kPiecesNoEnd) {
    size_t count = offset < size ? data[offset++] & 15 : 0;
    std::vector<size_t> lengths;
    for (; count > 0 && offset + 2 <= size; --count, offset += 2) {
      lengths.push_back(size_t{data[offset]} | size_t{data[offset + 1]} << 8);
    }
    for (size_t length : lengths) {
      length = std::min(length, size - offset);
      s.pieces.emplace_back(reinterpret_cast<const char*>(data + offset), length);
      offset += length;
    }
    for (; offset < size; offset += kMaxPiece) {
      s.pieces.emplace_back(reinterpret_cast<const char*>(data + offset),
                            std::min(kMaxPiece, size - offset));
    }
  } else {
    s.pieces.emplace_back(reinterpret_cast<const char*>(data + offset), size - offset);
  }
  return s;
}

// What the capture's reads return: the header bytes (all 288 of them when `complete`) and the
// body up to the end of the data.
struct Received {
  bool complete = false;
  std::string header;
  std::string body;
};

Received receive(const Scene& s, size_t pieces_queued) {
  Received r;
  if (s.delivery == kStream || s.delivery == kPipe) {
    const std::string& all = s.pieces[0];
    r.complete = all.size() >= kHeaderSize;
    r.header = all.substr(0, kHeaderSize);
    if (r.complete) r.body = all.substr(kHeaderSize);
    return r;
  }
  size_t i = 0;
  for (; i < pieces_queued && !r.complete; ++i) {
    const std::string& piece = s.pieces[i];
    if (piece.empty()) return r;  // a read returning 0 ends the header
    r.header += piece.substr(0, kHeaderSize - r.header.size());
    r.complete = r.header.size() == kHeaderSize;
  }
  if (!r.complete) return r;
  for (; i < pieces_queued && !s.pieces[i].empty(); ++i) r.body += s.pieces[i];
  return r;
}

uint32_t u32(const std::string& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, sizeof(v));
  return v;
}
uint64_t u64(const std::string& b, size_t at) {
  uint64_t v;
  memcpy(&v, b.data() + at, sizeof(v));
  return v;
}

std::string crashinfo_name(const std::string& stem) { return "crashinfo_" + stem + ".txt"; }
std::string coredump_name(const std::string& stem) { return "coredump_" + stem + ".bin"; }

std::string stored_stem(const Scene& s, unsigned i) {
  return s.subsystem + "_2024-03-05_14-07-0" + std::to_string(i);
}
int64_t stored_time(unsigned i) { return kClock - 10 + i; }

void store_older_reports(const Scene& s) {
  for (unsigned i = 0; i < s.stored; ++i) {
    const std::string stem = stored_stem(s, i);
    create_file(settings().dump_dir + "/" + crashinfo_name(stem), "crash_reason: earlier\n");
    if (!s.coredump_dir_missing) {
      create_file(settings().dump_dir + "/coredump/" + coredump_name(stem), "dump");
    }
    register_artifacts(crashinfo_name(stem), stored_time(i));
  }
}

// The device side: the descriptor the capture reads, and the peer that feeds it.
class Device {
 public:
  explicit Device(const Scene& s) : scene_(s) {
    int fds[2];
    bool ok;
    if (s.delivery == kPipe) {
      ok = pipe2(fds, O_CLOEXEC) == 0;
    } else {
      const int type = s.delivery == kStream ? SOCK_STREAM : SOCK_SEQPACKET;
      ok = socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0;
    }
    if (!ok) abort();
    fd_ = fds[0];
    peer_ = fds[1];
    if (s.delivery == kPiecesNoEnd) {
      // Everything is queued before the capture starts, so its reads see a fixed queue.
      const int big = 64 << 20;
      if (setsockopt(peer_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)) != 0) {
        setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
      }
      for (const std::string& piece : s.pieces) {
        if (send(peer_, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(piece.size())) {
          break;
        }
        ++queued_;
      }
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    } else {
      queued_ = s.pieces.size();
      writer_ = std::thread([this] { feed(); });
    }
  }

  ~Device() {
    if (fd_ >= 0) close(fd_);
    if (writer_.joinable()) writer_.join();
    if (peer_ >= 0) close(peer_);
  }

  int fd() const { return fd_; }
  size_t queued() const { return queued_; }

  // Ends the delivery (a writer still blocked fails) and returns what the capture wrote to
  // its descriptor.
  std::string finish() {
    if (scene_.delivery == kPipe) {
      close(fd_);
      fd_ = -1;
      if (writer_.joinable()) writer_.join();
      return std::string();
    }
    shutdown(fd_, SHUT_RD);
    if (writer_.joinable()) writer_.join();
    std::string out;
    char buffer[64];
    ssize_t n;
    while ((n = recv(peer_, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void feed() {
    for (const std::string& piece : scene_.pieces) {
      if (scene_.delivery == kPieces) {
        if (send(peer_, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
        continue;
      }
      for (size_t off = 0; off < piece.size();) {
        const ssize_t n = write(peer_, piece.data() + off, std::min(piece.size() - off, kMaxPiece));
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
    if (scene_.delivery == kPipe) {
      close(peer_);
      peer_ = -1;
    } else {
      shutdown(peer_, SHUT_WR);
    }
  }

  const Scene& scene_;
  int fd_ = -1;
  int peer_ = -1;
  size_t queued_ = 0;
  std::thread writer_;
};

void check_dir(const std::string& dir, const std::set<std::string>& expected) {
  const std::vector<std::string> names = list_dir(dir);
  if (std::set<std::string>(names.begin(), names.end()) != expected) __builtin_trap();
}

void check_file(const std::string& path, const std::string& expected) {
  std::string content;
  if (!read_whole_file(path, &content) || content != expected) __builtin_trap();
}

std::multiset<std::string> index_stems(const std::string& subsystem) {
  std::multiset<std::string> stems;
  auto it = artifact_index.find(subsystem);
  if (it == artifact_index.end()) return stems;
  trvx_track_heap heap = it->second;
  for (; !heap.empty(); heap.pop()) stems.insert(heap.top().stem);
  return stems;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  unsetenv("TREVANOLIX_PROPERTY_DIR");  // the stamp property is not published anywhere
  silence_logging();
  make_fuzz_dump_dir();
  startup_settings().max_count = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Scene scene = parse(data, size);
  artifact_index.clear();
  reset_fuzz_dump_dir();
  if (scene.coredump_dir_missing && rmdir((settings().dump_dir + "/coredump").c_str()) != 0) {
    abort();
  }
  store_older_reports(scene);
  const std::multiset<std::string> index_before = index_stems(scene.subsystem);

  const int64_t clock = scene.clock_behind ? kClock - 100 : kClock;
  Device device(scene);
  const capture_outcome outcome = capture_crash_report(device.fd(), scene.node, clock, kStamp);
  const std::string written_back = device.finish();
  const Received received = receive(scene, device.queued());

  // What the README promises for these bytes.
  const std::string stem = scene.subsystem + kStamp;
  const bool valid = received.complete && received.header.compare(0, 8, "crashnfo") == 0 &&
                     (u32(received.header, 8) == 0 || u32(received.header, 12) == kHeaderSize);
  const uint64_t announced = valid ? u64(received.header, 24) : 0;
  const std::string reason =
      valid ? std::string(received.header.c_str() + 32, strnlen(received.header.c_str() + 32, 256))
            : std::string();
  const bool stop = valid && announced != 0 && scene.coredump_dir_missing;
  const bool coredump = valid && announced != 0 && !stop;
  const bool crashinfo = valid && !stop && !reason.empty();
  // A name without a subsystem is not indexed (see the naming rules of register_artifacts).
  const bool indexed = crashinfo && !scene.subsystem.empty();

  if (outcome != (stop ? capture_outcome::stop_loop : capture_outcome::go_on)) __builtin_trap();
  if (scene.delivery != kPipe && written_back != (valid ? "" : "\x01")) __builtin_trap();

  // Reports on disk and in the index: the stored ones, the new one, less the oldest once the
  // subsystem holds more than max_count.
  std::vector<std::pair<int64_t, std::string>> reports;
  for (unsigned i = 0; i < scene.stored; ++i) reports.push_back({stored_time(i), stored_stem(scene, i)});
  std::multiset<std::string> index_after = index_before;
  std::string pruned;
  if (indexed) {
    reports.push_back({clock, stem});
    index_after.insert(stem);
    if (index_after.size() > settings().max_count) {
      pruned = std::min_element(reports.begin(), reports.end())->second;
      index_after.erase(index_after.find(pruned));
    }
  }
  if (index_stems(scene.subsystem) != index_after) __builtin_trap();
  if (artifact_index.size() > 1) __builtin_trap();

  std::set<std::string> top_level, coredumps;
  if (!scene.coredump_dir_missing) top_level.insert("coredump");
  for (unsigned i = 0; i < scene.stored; ++i) {
    const std::string s = stored_stem(scene, i);
    if (s == pruned) continue;
    top_level.insert(crashinfo_name(s));
    if (!scene.coredump_dir_missing) coredumps.insert(coredump_name(s));
  }
  if (stem != pruned) {
    if (crashinfo) top_level.insert(crashinfo_name(stem));
    if (coredump) coredumps.insert(coredump_name(stem));
  }
  check_dir(settings().dump_dir, top_level);
  check_dir(settings().dump_dir + "/coredump", coredumps);

  if (coredumps.count(coredump_name(stem))) {
    check_file(settings().dump_dir + "/coredump/" + coredump_name(stem), received.body);
  }
  if (top_level.count(crashinfo_name(stem))) {
    std::string count;
    read_whole_file("/sys/class/trevanolix/trvx_" + scene.subsystem + "/report_count", &count);
    // A coredump that holds less than announced says so.
    const bool short_dump = coredump && received.body.size() < announced;
    check_file(settings().dump_dir + "/" + crashinfo_name(stem),
               "crash_reason: " + reason + "\n" + (count.empty() ? "" : "crash_count: " + count + "\n") +
                   (short_dump ? "coredump_short: " + std::to_string(received.body.size()) + " of " +
                                     std::to_string(announced) + "\n"
                               : ""));
  }
  return 0;
}
