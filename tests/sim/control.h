// The simulator's control socket: a unix stream socket that takes one command a line and
// answers each with data lines ("| ...") and a status line ("ok ..." or "err ..."), and the
// `trvx_sim ctl` client that talks to it. See README.md.
#pragma once

#include <string>
#include <vector>

namespace trvx_sim {

struct Response {
  std::vector<std::string> lines;
  std::string status = "ok";
  void Err(const std::string& msg);
};

// Runs a command; returns false when the simulator is to stop ("quit").
using CommandFn = bool (*)(const std::vector<std::string>& words, Response* r);

// Listens on path (an old socket there is replaced); -1 on failure, said on stderr.
int ListenUnix(const std::string& path);

// Serves the clients of listen_fd until a byte arrives on wake_fd or a command says quit; after
// a quit it sends this process SIGTERM, so that quitting takes the path of a stop signal.
void ControlLoop(int listen_fd, int wake_fd, CommandFn execute);

// `trvx_sim ctl SOCKET [COMMAND ARGS...]`: one command from the arguments, else one a line from
// stdin. Exit status 0 when every answer was ok, 1 otherwise, 2 when the socket failed.
int CtlMain(int argc, char** argv);

}  // namespace trvx_sim
