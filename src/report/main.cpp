// trevanolix-report: reads the dump directory of trevanolix and tells what crashed, when, how
// often and why. It only reads: it never writes, locks or deletes anything in the directory.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/settings.h"
#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_filter.h"
#include "report/report_lookup.h"

namespace {

// Written out by hand: a new option or command in parse, or another default directory, has to be
// entered here too.
constexpr const char kUsage[] =
    "usage: trevanolix-report [-d DIR]... COMMAND [ARGS]\n"
    "  list [--json|--json-lines [--unsorted]] [-n N] [-r] [--no-legend] [FILTER]\n"
    "       [SUBSYSTEM]                     one row per crash report, newest first\n"
    "  summary [--json] [FILTER]            each subsystem: reports, times, reasons\n"
    "  show [--raw|--json] STEM|latest [SUBSYSTEM]\n"
    "                                       one report's files and crashinfo text\n"
    "                                       (--raw: the crashinfo file as it is;\n"
    "                                       --json: its record, as list --json)\n"
    "  show [--raw|--json] SUBSYSTEM        the same as show latest SUBSYSTEM\n"
    "  cat [--raw] STEM|latest [SUBSYSTEM]  the coredump on stdout, decompressed\n"
    "                                       (--raw: as stored)\n"
    "  -d  --dump-dir  dump directory, may repeat. Default: /data/vendor/trvxdump\n"
    "  -h  --help      this text\n"
    "  --json-lines    one JSON object per report and line, each line flushed\n"
    "  --unsorted      with --json-lines: each report once read, in directory order\n"
    "  -n N            list: the N newest reports that pass the filters\n"
    "  -r  --reverse   list: oldest first\n"
    "  --no-legend     list: no header row and no legend line\n"
    "FILTER, for list and summary:\n"
    "  -S  --since TIME  reports stamped at TIME or later\n"
    "  -U  --until TIME  reports stamped at TIME or earlier\n"
    "                    TIME: YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS\n"
    "                    local time (a date: its midnight) or -Ns, -Nm, -Nh, -Nd back\n"
    "  --state STATE     reports in that state, again for more: complete,\n"
    "                    truncated, stopped, dropped, no coredump, no crashinfo,\n"
    "                    damaged (or as in JSON: no_coredump, no_crashinfo)\n";

constexpr const char kTimeFormats[] =
    "YYYY-MM-DD, YYYY-MM-DD HH:MM, YYYY-MM-DD HH:MM:SS or -N followed by s, m, h or d";

// What parse gathers before it can judge it. The words after the command get their meaning only
// once the command is known, and request is what the run_ functions receive.
struct command_line {
  std::vector<std::string> dirs;
  std::string command;
  std::vector<std::string> words;
  std::string since;
  std::string until;
  bool filtered = false;  // a --since, --until or --state
  report_request request;
  bool help = false;
};

// The value of an option: "--name VALUE", "--name=VALUE"; for -d also "-dVALUE".
bool option_value(int argc, char** argv, int* i, const std::string& arg, const char* name,
                  std::string* value, bool* missing) {
  // True means that arg is this option, even when its value is missing, so callers must test
  // missing before they use value.
  const std::string n = name;
  if (arg == n) {
    // The next argument is taken whatever it looks like, so "-S -2h" works though its value begins
    // with a dash. Advancing *i keeps the caller's loop from reading the value again as an
    // argument.
    if (*i + 1 >= argc) {
      *missing = true;
      return true;
    }
    *value = argv[++*i];
    return true;
  }
  // Long names only: "--since=-2h" gives "-2h". An empty value after "=" is accepted here and left
  // to the caller to refuse.
  if (n.size() > 2 && arg.compare(0, n.size() + 1, n + "=") == 0) {
    *value = arg.substr(n.size() + 1);
    return true;
  }
  return false;
}

// A decimal number above 0.
bool positive_number(const std::string& text, uint64_t* value) {
  // 18 digits stay below 10^18, well inside 64 bits, so the loop needs no overflow check. Leading
  // zeros count towards the 18.
  if (text.empty() || text.size() > 18) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return v > 0;
}

// Options may come before or after the command; "--" ends them.
int parse(int argc, char** argv, command_line* cl) {
  report_request& r = cl->request;
  bool options_done = false;
  // Read once, so that relative times in --since and --until are counted back from the same
  // moment.
  const time_t now = time(nullptr);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is not an option but an ordinary word, as is everything after "--".
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      std::string value;
      bool missing = false;
      if (arg == "--") {
        options_done = true;
      } else if (option_value(argc, argv, &i, arg, "-d", &value, &missing) ||
                 option_value(argc, argv, &i, arg, "--dump-dir", &value, &missing)) {
        if (missing) return usage_failure("option " + arg + " needs a directory");
        cl->dirs.push_back(value);
      } else if (arg.compare(0, 2, "-d") == 0 && arg[1] == 'd') {
        // "-d/tmp/x" gives "/tmp/x". A bare "-d" never gets here, because option_value above has
        // already taken it along with the next argument.
        cl->dirs.push_back(arg.substr(2));
      } else if (option_value(argc, argv, &i, arg, "--since", &value, &missing) ||
                 option_value(argc, argv, &i, arg, "--until", &value, &missing) ||
                 option_value(argc, argv, &i, arg, "-S", &value, &missing) ||
                 option_value(argc, argv, &i, arg, "-U", &value, &missing)) {
        // Compares the start of arg, which covers both "--since" and "--since=TIME".
        const bool since = arg.compare(0, 7, "--since") == 0 || arg == "-S";
        const char* name = since ? "--since" : "--until";
        if (missing) return usage_failure(std::string("option ") + name + " needs a time");
        int64_t instant = 0;
        if (!parse_time_bound(value, now, since, &instant)) {
          return usage_failure(std::string(name) + " takes " + kTimeFormats + ", not \"" + value +
                               "\"");
        }
        (since ? r.filter.scan.since : r.filter.scan.until) = instant;
        (since ? r.filter.scan.has_since : r.filter.scan.has_until) = true;
        // A repeated --since or --until replaces the earlier bound, whereas each --state adds to
        // the ones before.
        cl->filtered = true;
      } else if (option_value(argc, argv, &i, arg, "-n", &value, &missing)) {
        if (missing) return usage_failure("option -n needs a number");
        if (!positive_number(value, &r.newest)) {
          return usage_failure("-n takes a positive number, not \"" + value + "\"");
        }
      } else if (arg.size() > 2 && arg.compare(0, 2, "-n") == 0 && arg[2] != '-') {
        // The joined form: "-n5" gives 5. "-n-5" is kept out by the condition above and ends as an
        // unknown option.
        if (!positive_number(arg.substr(2), &r.newest)) {
          return usage_failure("-n takes a positive number, not \"" + arg.substr(2) + "\"");
        }
      } else if (arg == "-r" || arg == "--reverse") {
        r.reverse = true;
      } else if (arg == "--no-legend") {
        r.no_legend = true;
      } else if (option_value(argc, argv, &i, arg, "--state", &value, &missing)) {
        if (missing) return usage_failure("option --state needs a state");
        report_state state;
        if (!parse_state(value, &state)) {
          return usage_failure("--state takes " + state_choices() + ", not \"" + value + "\"");
        }
        // One bit per state, so several --state options combine and a repeated one changes
        // nothing. A mask of 0 means that no state was asked for.
        r.filter.states |= 1u << static_cast<unsigned>(state);
        cl->filtered = true;
      } else if (arg == "-h" || arg == "--help") {
        // Only noted, so the arguments after it are still read and a bad option there is still an
        // error.
        cl->help = true;
      } else if (arg == "--json") {
        r.json = true;
      } else if (arg == "--json-lines") {
        r.json_lines = true;
      } else if (arg == "--unsorted") {
        r.unsorted = true;
      } else if (arg == "--raw") {
        r.raw = true;
      } else {
        return usage_failure("unknown option " + arg);
      }
      continue;
    }
    // The first word that is no option is the command, wherever it stands; the later ones are its
    // arguments.
    if (cl->command.empty()) {
      cl->command = arg;
    } else {
      cl->words.push_back(arg);
    }
  }
  // Must come before the checks below, since --help needs no command.
  if (cl->help) return 0;
  if (cl->command.empty()) return usage_failure("no command given");
  if (cl->dirs.empty()) cl->dirs.push_back(kDefaultDumpDir);
  for (const std::string& dir : cl->dirs) {
    if (dir.empty()) return usage_failure("the dump directory is empty");
  }
  r.dirs = cl->dirs;
  // The combinations are checked only after the loop, because an option may stand before the
  // command it belongs to.
  const bool list = cl->command == "list";
  const bool takes_json = list || cl->command == "summary";
  if (r.json && !takes_json && cl->command != "show") {
    return usage_failure("--json goes with list, summary and show");
  }
  if (r.json && r.raw) return usage_failure("--json and --raw exclude each other");
  if (r.newest != 0 && !list) return usage_failure("-n goes with list");
  // Unsorted output writes each report as it is found, before it is known which are the newest; -r
  // is refused for the same reason.
  if (r.newest != 0 && r.unsorted) return usage_failure("-n and --unsorted exclude each other");
  if (r.reverse && !list) return usage_failure("-r goes with list");
  if (r.reverse && r.unsorted) return usage_failure("-r and --unsorted exclude each other");
  if (r.no_legend && !list) return usage_failure("--no-legend goes with list");
  if (r.json_lines && !list) return usage_failure("--json-lines goes with list");
  if (r.json && r.json_lines) return usage_failure("--json and --json-lines exclude each other");
  // run_list streams only when both are set, so --unsorted alone would have no effect.
  if (r.unsorted && !r.json_lines) return usage_failure("--unsorted goes with --json-lines");
  if (cl->filtered && !takes_json) {
    return usage_failure("--since, --until and --state go with list and summary");
  }
  if (r.raw && cl->command != "cat" && cl->command != "show") {
    return usage_failure("--raw goes with cat and show");
  }
  size_t min_words = 0;
  size_t max_words = 0;
  if (list) {
    max_words = 1;
  } else if (cl->command == "summary") {
    max_words = 0;
  } else if (cl->command == "show" || cl->command == "cat") {
    min_words = 1;
    max_words = 2;
  } else {
    // The option checks above come first, so "-n 5 foo" is told that -n goes with list, not that
    // foo is unknown.
    return usage_failure("unknown command " + cl->command);
  }
  if (cl->words.size() < min_words) return usage_failure(cl->command + " needs STEM or latest");
  if (cl->words.size() > max_words) {
    // words[max_words] is the first word too many: for "list a b" that is "b".
    return usage_failure("too many arguments for " + cl->command + ": " + cl->words[max_words]);
  }
  for (const std::string& word : cl->words) {
    // An unset shell variable, say: it would name every subsystem.
    if (word.empty()) return usage_failure("an empty subsystem or stem for " + cl->command);
  }
  if (list && !cl->words.empty()) r.filter.scan.subsystem = cl->words[0];
  // Only show and cat have a least number of words, so this picks out those two. A single word is
  // stored as it is: it may be a stem, "latest" or a subsystem.
  if (min_words > 0) {
    r.target = cl->words[0];
    if (cl->words.size() > 1) {
      // With two words the first can only be a stem or "latest". Otherwise it is read as the
      // SUBSYSTEM form, which takes nothing more, so "show wifi bt" is refused for "bt".
      if (r.target != kLatestReport && !is_stem(r.target)) {
        return usage_failure("too many arguments for " + cl->command + " SUBSYSTEM: " +
                             cl->words[1]);
      }
      r.filter.scan.subsystem = cl->words[1];
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  command_line cl;
  if (int status = parse(argc, argv, &cl); status != 0) return status;
  if (cl.help) {
    // Output to a file or pipe is buffered, so a full disk may show only at the flush; fputs alone
    // could report success.
    return fputs(kUsage, stdout) >= 0 && fflush(stdout) == 0 ? 0
                                                             : report_failure("cannot write the usage text");
  }
  if (cl.command == "list") return run_list(cl.request);
  if (cl.command == "summary") return run_summary(cl.request);
  if (cl.command == "show") return run_show(cl.request);
  // No comparison is needed, since parse lets only four commands through. A command added there
  // needs its own line above, or it would run as cat.
  return run_cat(cl.request);
}
