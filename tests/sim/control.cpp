// The control socket and its client (see control.h).

#include "control.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proto.h"

namespace trvx_sim {

// Replaces the status only: lines already added to the response are still sent ahead of it.
void Response::Err(const std::string& msg) { status = "err " + EscapeLine(msg); }

namespace {

// send may take only part of the data, so the loop goes on from what was accepted. MSG_NOSIGNAL
// makes a vanished peer an ordinary error instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t k = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}


// false when the path does not fit.
bool UnixAddress(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, which leaves at least one zero byte from
  // the memset as terminator.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

int ConnectUnix(const std::string& path) {
  sockaddr_un addr;
  if (!UnixAddress(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one line, prints the answer; returns true on "ok".
bool Transact(int fd, const std::string& line, std::string* pending, bool* broken) {
  if (!SendAll(fd, line + "\n")) {
    *broken = true;
    return false;
  }
  while (true) {
    size_t nl;
    // pending belongs to the caller and outlives this call, so bytes received after the status
    // line are kept for the next command's answer.
    while ((nl = pending->find('\n')) != std::string::npos) {
      std::string l = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      if (l.rfind("| ", 0) == 0) {
        printf("%s\n", l.c_str() + 2);
      } else if (l.rfind("ok", 0) == 0) {
        // "ok 5" prints "5"; a bare "ok" has nothing after it and prints nothing.
        if (l.size() > 3) printf("%s\n", l.c_str() + 3);
        fflush(stdout);
        return true;
      } else {
        // Data lines are flushed to stdout before the error goes to stderr, so they keep their
        // order when both reach the same terminal.
        fflush(stdout);
        fprintf(stderr, "%s\n", l.c_str());
        return false;
      }
    }
    char buf[65536];
    ssize_t k = recv(fd, buf, sizeof(buf), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      *broken = true;
      return false;
    }
    pending->append(buf, static_cast<size_t>(k));
  }
}

}  // namespace

// One thread serves all clients, so commands run one at a time and a slow one holds up the others.
// Slots 0 and 1 of the poll set are wake_fd and listen_fd; slot i from 2 on belongs to clients[i -
// 2].
void ControlLoop(int listen_fd, int wake_fd, CommandFn execute) {
  struct Client {
    int fd;
    std::string in;
  };
  std::vector<Client> clients;
  bool quit = false;
  while (!quit) {
    std::vector<pollfd> fds;
    fds.push_back({wake_fd, POLLIN, 0});
    fds.push_back({listen_fd, POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // The new client is appended after fds was built, so it has no slot in this round and is
      // first polled in the next one.
      if (fd >= 0) clients.push_back({fd, ""});
    }
    for (size_t i = 2; i < fds.size() && !quit; ++i) {
      if (!fds[i].revents) continue;
      Client& c = clients[i - 2];
      char buf[65536];
      ssize_t k = recv(c.fd, buf, sizeof(buf), 0);
      if (k <= 0) {
        close(c.fd);
        // Only marked here and erased after the loop; erasing now would shift the later clients
        // away from their poll slots.
        c.fd = -1;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(k));
      size_t nl;
      // One read may hold several commands or part of one: complete lines run in order, and an
      // unfinished tail stays in c.in until more bytes arrive.
      while (!quit && c.fd >= 0 && (nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        std::vector<std::string> words;
        std::string error;
        Response resp;
        if (!Tokenize(line, &words, &error)) {
          resp.Err(error);
        } else if (words.empty()) {
          // A blank line gets no answer at all, not even "ok", so a client must not wait for one.
          continue;
        } else {
          // quit ends the loops only after the answer below has been sent, so the client still
          // sees its status line.
          quit = !execute(words, &resp);
        }
        std::string out;
        for (const auto& l : resp.lines) out += "| " + l + "\n";
        out += resp.status + "\n";
        if (!SendAll(c.fd, out)) {
          close(c.fd);
          c.fd = -1;
        }
      }
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                  clients.end());
  }
  for (auto& c : clients) close(c.fd);
  if (quit) kill(getpid(), SIGTERM);
}

int ListenUnix(const std::string& path) {
  sockaddr_un addr;
  if (!UnixAddress(path, &addr)) {
    fprintf(stderr, "trvx_sim: control socket path too long (max %zu): %s\n", sizeof(addr.sun_path) - 1,
            path.c_str());
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    fprintf(stderr, "trvx_sim: control socket %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int CtlMain(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: trvx_sim ctl SOCKET [COMMAND ARGS...]  (no command: read commands from stdin)\n");
    return 2;
  }
  int fd = ConnectUnix(argv[2]);
  if (fd < 0) {
    fprintf(stderr, "trvx_sim ctl: cannot connect to %s: %s\n", argv[2], strerror(errno));
    return 2;
  }
  std::string pending;
  bool broken = false;
  if (argc > 3) {
    std::string line;
    // The words are joined into one line that the server splits again with Tokenize, so each
    // passes through Quote first.
    for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + Quote(argv[i]);
    bool ok = Transact(fd, line, &pending, &broken);
    close(fd);
    return ok ? 0 : 1;
  }
  int status = 0;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while (!broken && (len = getline(&line, &cap, stdin)) >= 0) {
    std::string l(line, static_cast<size_t>(len));
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // The server does not answer blank lines, so sending one would leave Transact waiting in recv.
    if (l.find_first_not_of(" \t") == std::string::npos) continue;
    // An "err" answer is remembered in the exit status but the remaining commands still run; only
    // a broken socket stops the loop.
    if (!Transact(fd, l, &pending, &broken)) status = 1;
  }
  free(line);
  close(fd);
  return broken ? 2 : status;
}

}  // namespace trvx_sim
