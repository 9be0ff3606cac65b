/*
 * Runs capture_crash_report against a fake device and checks its three visible results: the files
 * under the dump directory, the log messages, and what is written back to the device. The fake
 * device sends a header made by header_bytes and then body bytes from pattern, usually from a
 * thread while the capture reads. A written byte of 1 marks a report as invalid; a report that is
 * accepted leaves the device unwritten. Failures to open a file are injected through the wrapped
 * open calls, steered by two globals that stay set until they are cleared.
 */
#include "capture/crash_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/crashinfo_hdr.h"
#include "daemon/config.h"
#include "retention/artifact_index.h"
#include "retention/artifact_names.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The unit test binary links with --wrap=open and --wrap=openat, so a test can make one path
// fail to open with a chosen error, as a file system with checksum errors would, and count the
// directories opened (directory_opens).
static std::string g_failing_open_path;
// Takes effect only while g_failing_open_path is set, so clearing the path alone ends the injected
// failure.
static int g_failing_open_errno = 0;

// With --wrap=open the linker directs calls to open to __wrap_open, and __real_open reaches the C
// library's function.
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __wrap_open(const char* path, int flags, ...) {
  // Counted before the failure check, so a directory open that is made to fail is counted as well.
  if ((flags & O_DIRECTORY) != 0) ++directory_opens;
  mode_t mode = 0;
  // The mode is fetched only under O_CREAT, because reading a variadic argument the caller did not
  // pass is undefined.
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (!g_failing_open_path.empty() && g_failing_open_path == path) {
    errno = g_failing_open_errno;
    return -1;
  }
  return __real_open(path, flags, mode);
}

// openat(dir_fd, name) is matched by the path of the directory and the name.
extern "C" int __real_openat(int dir_fd, const char* name, int flags, ...);
// Rebuilds the full path from the descriptor's link in /proc: a descriptor on /x/coredump with
// name "f.bin" is compared as "/x/coredump/f.bin". The kernel reports the resolved directory, so
// the failing path must contain no links. AT_FDCWD has no such entry, so readlink fails and the
// call goes through to the real openat.
extern "C" int __wrap_openat(int dir_fd, const char* name, int flags, ...) {
  if ((flags & O_DIRECTORY) != 0) ++directory_opens;
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (!g_failing_open_path.empty()) {
    char dir[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t n = readlink(link.c_str(), dir, sizeof(dir));
    // readlink adds no terminating null, so the string is built from the returned length.
    if (n > 0 && g_failing_open_path == std::string(dir, static_cast<size_t>(n)) + "/" + name) {
      errno = g_failing_open_errno;
      return -1;
    }
  }
  return __real_openat(dir_fd, name, flags, mode);
}

namespace {

constexpr char kNode[] = "trvx_modem";
constexpr char kStamp[] = "_2024-03-05_14-07-09";
// Has to stay equal to kNode without its "trvx_" prefix followed by kStamp, since the tests look
// for the captured files under this stem.
constexpr char kStem[] = "modem_2024-03-05_14-07-09";

// The size is only what the header announces; tests send bodies of other lengths on purpose. The
// struct starts zeroed, which terminates the reason, while the magic is copied as exactly 8 bytes
// without a terminator.
std::string header_bytes(uint64_t coredump_size, const char* magic = "crashnfo") {
  crashinfo_img_hdr h = {};
  memcpy(h.magic, magic, 8);
  h.version = 1;
  h.header_size = 288;
  h.coredump_size = coredump_size;
  strcpy(h.reason, "Watchdog bite");
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

// Neighbouring bytes differ, so a lost or doubled byte shows up in a comparison: byte 0 is 0, and
// byte 1 is 7919 >> 3 = 989, whose low 8 bits are 221.
std::string pattern(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  return body;
}

// A device stand-in: a SOCK_SEQPACKET pair, so every piece sent arrives as one read, and
// the peer's shutdown is the end of the data.
class FakeDevice {
 public:
  // With nonblocking set, reading while nothing is queued fails with -1 instead of waiting.
  explicit FakeDevice(bool nonblocking = false) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) abort();
    fd_ = fds[0];
    peer_ = fds[1];
    if (nonblocking) fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  // The thread sends on peer_, so it is joined before the descriptors are closed. The join waits
  // for sends still in progress, so whatever the capture leaves unread must fit in the socket
  // buffer.
  ~FakeDevice() {
    if (writer_.joinable()) writer_.join();
    close(fd_);
    close(peer_);
  }
  int fd() const { return fd_; }

  // Sends the pieces from a thread, then ends the data.
  void deliver(std::vector<std::string> pieces, bool end = true) {
    // The thread owns the moved pieces but uses this object through its pointer. Call deliver
    // again only after written() has joined the thread, as assigning over a running std::thread
    // terminates the process.
    writer_ = std::thread([this, pieces = std::move(pieces), end] {
      for (const auto& p : pieces) {
        for (size_t off = 0; off < p.size();) {
          // A piece above 65536 bytes is split into several packets: 262144 bytes arrive as four
          // reads.
          size_t n = std::min<size_t>(p.size() - off, 65536);
          // MSG_NOSIGNAL turns a closed receiver into an error return instead of a SIGPIPE that
          // would kill the test program.
          ssize_t sent = send(peer_, p.data() + off, n, MSG_NOSIGNAL);
          if (sent < 0) return;
          off += static_cast<size_t>(sent);
        }
      }
      // After this the reader gets 0, the end of the data. Without it a non-blocking reader gets
      // -1, which is how the two read failures are told apart.
      if (end) shutdown(peer_, SHUT_WR);
    });
  }

  // What the capture wrote to the device.
  std::string written() {
    // Joining first means that the caller also knows all pieces were sent, which one test uses as
    // a wait.
    if (writer_.joinable()) writer_.join();
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }

 private:
  int fd_;
  int peer_;
  std::thread writer_;
};

class CrashCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    artifact_index.clear();
    startup_settings().dump_dir = dir_.path();
    startup_settings().max_count = 10;
    ASSERT_EQ(mkdir(dir_.file("coredump").c_str(), 0755), 0);
    setenv("TREVANOLIX_PROPERTY_DIR", props_.path().c_str(), 1);
  }
  // Runs even when a fatal assertion left a test early, so neither an injected failure nor a
  // compression level reaches the next test.
  void TearDown() override {
    unsetenv("TREVANOLIX_PROPERTY_DIR");
    g_failing_open_path.clear();
    startup_settings().compress_level = 0;
  }

  // The time and kStamp name the same second: 1709647629 is 2024-03-05 14:07:09 UTC.
  capture_outcome capture(const FakeDevice& device) {
    return capture_crash_report(device.fd(), kNode, 1709647629, kStamp);
  }
  std::string coredump() { return coredump_path(kStem); }
  std::string crashinfo() { return crashinfo_path(kStem); }

  ScratchDir dir_;
  ScratchDir props_;
  LogCapture log_;
};

// Covers a header that ends after 100 bytes, a device with no data, and a full report whose magic
// differs in case. Each is answered with the byte 1, and the loop is told to go on, so one bad
// report does not end the service.
TEST_F(CrashCaptureTest, BadReportsAreInvalidatedAndLeaveNoFiles) {
  const std::string header = header_bytes(1000);
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    bool end;
    std::string record;
  } cases[] = {
      {"header cut short", {header.substr(0, 100)}, true, "read 0"},
      {"nothing to read", {}, false, "read -1"},
      {"wrong magic", {header_bytes(1000, "CRASHNFO"), pattern(1000)}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    // Non-blocking for the case that sends nothing, which would otherwise wait forever. It also
    // makes the wait below necessary: a header not sent yet would read as -1 in the other cases.
    FakeDevice device(/*nonblocking=*/true);
    device.deliver(c.pieces, c.end);
    device.written();  // waits until everything was sent
    EXPECT_EQ(capture(device), capture_outcome::go_on);
    EXPECT_EQ(device.written(), "\x01");
    const std::string expected =
        c.record.empty() ? "invalid crashinfo magic"
                         : "can't read crashinfo hdr: dev:trvx_modem, fd:" +
                               std::to_string(device.fd()) + c.record;
    EXPECT_THAT(log_.messages(), ElementsAre(expected));
    EXPECT_FALSE(file_exists(coredump()));
    EXPECT_FALSE(file_exists(crashinfo()));
    EXPECT_TRUE(artifact_index.empty());
  }
}

// The first read yields just 100 bytes of the header, so the capture has to keep reading until it
// is complete, and must not lose the boundary to the body.
TEST_F(CrashCaptureTest, HeaderInPiecesAndBodyCopiedExactly) {
  const std::string header = header_bytes(262144);
  const std::string body = pattern(262144);
  FakeDevice device;
  device.deliver({header.substr(0, 100), header.substr(100), body});
  EXPECT_EQ(capture(device), capture_outcome::go_on);
  // Compared inside EXPECT_TRUE so that a failure does not print 256 KiB twice.
  EXPECT_TRUE(read_file(coredump()) == body);
  EXPECT_EQ(device.written(), "");
  EXPECT_THAT(log_.messages(), Contains("generate coredump, dev: trvx_modem time: _2024-03-05_14-07-09"));
  EXPECT_THAT(log_.messages(), Not(Contains(HasSubstr("Mismatch"))));
  EXPECT_EQ(read_file(crashinfo()), "crash_reason: Watchdog bite\n");

  struct stat st;
  ASSERT_EQ(stat(coredump().c_str(), &st), 0);
  // The mask changes nothing here, as 0644 holds none of the bits in 0133: the expected mode is
  // 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0133u);
}

// A wrong length is not a bad report: the data is kept and the device is not written. With 1000
// announced, 600 bytes add a coredump_short line to the crashinfo file, while 1500 bytes cause
// just the log message.
TEST_F(CrashCaptureTest, BodyOfAnotherLengthIsKeptAndReported) {
  const struct {
    size_t body;
    int compress_level;
    const char* record;
    std::string short_line;  // a longer body is not short
  } cases[] = {
      {600, 0, "Mismatch in coredump data size: reported 1000 read 600", "coredump_short: 600 of 1000\n"},
      {1500, 0, "Mismatch in coredump data size: reported 1000 read 1500", ""},
      // What a compressed file holds is counted as the bytes its decompression yields.
      {600, 3, "Mismatch in coredump data size: reported 1000 read 600", "coredump_short: 600 of 1000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + " bytes, level " + std::to_string(c.compress_level));
    startup_settings().compress_level = c.compress_level;
    log_.clear();
    const std::string body = pattern(c.body);
    // A longer file already stands at the name: none of its bytes may survive the capture.
    write_file(coredump(), std::string(4096, 'x'));
    FakeDevice device;
    device.deliver({header_bytes(1000), body});
    EXPECT_EQ(capture(device), capture_outcome::go_on);
    if (c.compress_level == 0) {
      EXPECT_TRUE(read_file(coredump()) == body);  // the old content is gone, the new data stands alone
    } else {
      // Compressed data goes to a file name of its own, so its presence is checked and not its
      // bytes.
      EXPECT_TRUE(file_exists(compressed_coredump_path(kStem)));
    }
    EXPECT_THAT(log_.messages(), Contains(HasSubstr(c.record)));
    EXPECT_EQ(read_file(crashinfo()), "crash_reason: Watchdog bite\n" + c.short_line);
    EXPECT_EQ(device.written(), "");
  }
}

// The announced size decides, not the data on offer: the 100 bytes sent here are ignored, and the
// crashinfo file is still written.
TEST_F(CrashCaptureTest, NoBodyAnnouncedMeansNoCoredumpFile) {
  FakeDevice device;
  device.deliver({header_bytes(0), pattern(100)});
  EXPECT_EQ(capture(device), capture_outcome::go_on);
  EXPECT_FALSE(file_exists(coredump()));
  EXPECT_TRUE(file_exists(crashinfo()));
  EXPECT_THAT(log_.messages(), Not(Contains(HasSubstr("generate coredump"))));
  EXPECT_EQ(device.written(), "");
}

// The order of the cases matters: the first removes the coredump directory, and the second creates
// it again, which would fail if it were still there. Both removals are logged although no coredump
// file came into being.
TEST_F(CrashCaptureTest, CoredumpThatCannotBeCreatedStopsTheLoop) {
  const struct {
    const char* what;
    int error;
    const char* text;
  } cases[] = {
      {"coredump directory missing", ENOENT, "No such file or directory"},
      // EBADMSG from the file system is an open failure like any other, not a bad report.
      {"checksum error", EBADMSG, "Bad message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    if (c.error == ENOENT) {
      ASSERT_EQ(rmdir(dir_.file("coredump").c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(dir_.file("coredump").c_str(), 0755), 0);
      // Has to be the exact path the capture opens, here the uncompressed name, since the wrappers
      // compare whole paths.
      g_failing_open_path = coredump();
      g_failing_open_errno = c.error;
    }
    FakeDevice device;
    device.deliver({header_bytes(1000), pattern(1000)});
    EXPECT_EQ(capture(device), capture_outcome::stop_loop);
    EXPECT_EQ(device.written(), "");  // the report is not invalidated
    EXPECT_THAT(log_.messages(),
                ElementsAre("generate coredump, dev: trvx_modem time: _2024-03-05_14-07-09",
                            "unable to create coredump file:" + coredump() + ": " + c.text,
                            "remove: " + coredump(), "remove: " + crashinfo()));
    EXPECT_FALSE(file_exists(crashinfo()));
    g_failing_open_path.clear();
  }
}

TEST_F(CrashCaptureTest, FailedInvalidationIsLoggedWithTheNodeName) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ASSERT_EQ(write(fds[1], "garbage", 7), 7);
  // With the write end closed, the read after the 7 bytes returns 0; left open, the non-blocking
  // pipe would give -1 and another message.
  close(fds[1]);
  // A pipe's read end cannot be written: the invalidation fails with EBADF.
  EXPECT_EQ(capture_crash_report(fds[0], kNode, 0, kStamp), capture_outcome::go_on);
  close(fds[0]);
  // The descriptor is closed by now; its number is needed only for the expected text.
  const std::string fd = std::to_string(fds[0]);
  EXPECT_THAT(log_.messages(),
              ElementsAre("can't read crashinfo hdr: dev:trvx_modem, fd:" + fd + "read 0",
                          "could not invalidate crash report dev:trvx_modem, fd:" + fd + ", errno:9"));
  EXPECT_EQ(log_.records()[1].severity, android::base::WARNING);
}

}  // namespace
