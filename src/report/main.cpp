// trevanolix-report: reads the dump directory of trevanolix and tells what crashed, when, how
// often and why. It only reads: it never writes, locks or deletes anything in the directory.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/settings.h"
#include "report/report_commands.h"
#include "report/report_error.h"

namespace {

constexpr const char kUsage[] =
    "usage: trevanolix-report [-d DIR] COMMAND [ARGS]\n"
    "  list [--json] [SUBSYSTEM]            one row per crash report, newest first\n"
    "  summary [--json]                     per subsystem: reports, times, bytes, reasons\n"
    "  show [--raw] STEM|latest [SUBSYSTEM] one report's files and crashinfo text\n"
    "                                       (--raw: the crashinfo file alone, for a pipe)\n"
    "  cat [--raw] STEM|latest [SUBSYSTEM]  the coredump on standard output, decompressed\n"
    "                                       (--raw: as stored)\n"
    "  -d  --dump-dir  the dump directory. Default: /data/vendor/trvxdump\n"
    "  -h  --help      this text\n";

struct command_line {
  std::string dir = kDefaultDumpDir;
  std::string command;
  std::vector<std::string> words;
  bool json = false;
  bool raw = false;
  bool help = false;
};

// Options may come before or after the command; "--" ends them.
int parse(int argc, char** argv, command_line* cl) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options_done = true;
      } else if (arg == "-d" || arg == "--dump-dir") {
        if (i + 1 >= argc) return usage_failure("option " + arg + " needs a directory");
        cl->dir = argv[++i];
      } else if (arg.compare(0, 11, "--dump-dir=") == 0) {
        cl->dir = arg.substr(11);
      } else if (arg.compare(0, 2, "-d") == 0 && arg[1] == 'd') {
        cl->dir = arg.substr(2);
      } else if (arg == "-h" || arg == "--help") {
        cl->help = true;
      } else if (arg == "--json") {
        cl->json = true;
      } else if (arg == "--raw") {
        cl->raw = true;
      } else {
        return usage_failure("unknown option " + arg);
      }
      continue;
    }
    if (cl->command.empty()) {
      cl->command = arg;
    } else {
      cl->words.push_back(arg);
    }
  }
  if (cl->help) return 0;
  if (cl->command.empty()) return usage_failure("no command given");
  if (cl->dir.empty()) return usage_failure("the dump directory is empty");
  const bool takes_json = cl->command == "list" || cl->command == "summary";
  if (cl->json && !takes_json) return usage_failure("--json goes with list and summary");
  if (cl->raw && cl->command != "cat" && cl->command != "show") {
    return usage_failure("--raw goes with cat and show");
  }
  size_t min_words = 0;
  size_t max_words = 0;
  if (cl->command == "list") {
    max_words = 1;
  } else if (cl->command == "summary") {
    max_words = 0;
  } else if (cl->command == "show" || cl->command == "cat") {
    min_words = 1;
    max_words = 2;
  } else {
    return usage_failure("unknown command " + cl->command);
  }
  if (cl->words.size() < min_words) return usage_failure(cl->command + " needs STEM or latest");
  if (cl->words.size() > max_words) {
    return usage_failure("too many arguments for " + cl->command + ": " + cl->words[max_words]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  command_line cl;
  if (int status = parse(argc, argv, &cl); status != 0) return status;
  if (cl.help) {
    return fputs(kUsage, stdout) >= 0 && fflush(stdout) == 0 ? 0 : kExitFailure;
  }
  const auto word = [&](size_t i) { return i < cl.words.size() ? cl.words[i] : std::string(); };
  if (cl.command == "list") return run_list(cl.dir, cl.json, word(0));
  if (cl.command == "summary") return run_summary(cl.dir, cl.json);
  if (cl.command == "show") return run_show(cl.dir, word(0), word(1), cl.raw);
  return run_cat(cl.dir, word(0), word(1), cl.raw);
}
