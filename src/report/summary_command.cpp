// `summary`: per subsystem what is kept and why it crashed, then the totals and the space.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_json.h"
#include "report/report_listing.h"
#include "report/report_scan.h"
#include "report/report_summary.h"
#include "report/text_format.h"

namespace {

constexpr size_t kTerminalWidth = 80;
constexpr size_t kNameWidth = 12;
// The count takes six columns and two spaces follow, which leaves 72 of the 80 columns for a
// reason.
constexpr size_t kReasonIndent = 8;

// Rounded to a whole number: 1 of 3 gives "33 %", and 999 of 1000 gives "100 %". A whole of zero
// has no share and gives "-", which also avoids the division.
std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  char text[16];
  snprintf(text, sizeof(text), "%.0f %%",
           100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "N complete, N no coredump, ...": the states that occur, as lines that fit after the indent.
std::vector<std::string> states_lines(const state_counts& states, size_t width) {
  // Starts with one empty line so that back() is valid from the first state on. If no state
  // occurs, that empty line is the result, which is why human_text calls this only when there are
  // reports.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < kReportStates; ++i) {
    const auto s = static_cast<report_state>(i);
    if (states.of(s) == 0) continue;
    const std::string item = std::to_string(states.of(s)) + " " + state_name(s);
    // Counts 2 for ", " and 1 for the comma the line needs if it is closed later. At width 67, a
    // line of 50 takes an item of 14 (50 + 2 + 14 + 1 = 67), but one of 15 starts a new line. An
    // item is not split, even when it alone is too wide.
    if (!lines.back().empty() && lines.back().size() + 2 + item.size() + 1 > width) {
      lines.back() += ",";
      lines.emplace_back();
    }
    if (!lines.back().empty()) lines.back() += ", ";
    lines.back() += item;
  }
  return lines;
}

// Which blocks human_text prints. With all of them on it is the text for one directory; for
// several, the blocks are shared out between the directories and the whole.
struct text_parts {
  bool subsystems = true;
  bool totals = true;
  bool file_system = true;
  bool guard = true;
};

std::string human_text(const dump_summary& summary, const text_parts& parts) {
  std::string out;
  auto add = [&](const std::string& line) {
    out += line;
    out += '\n';
  };
  // The empty branch keeps a part switched off apart from one that is on but has nothing to list,
  // which gets its own line.
  if (!parts.subsystems) {
  } else if (summary.subsystems.empty()) {
    add("no crash reports");
  } else {
    add(pad_right("SUBSYSTEM", kNameWidth) +
        " REPORTS  OLDEST               NEWEST               USED");
    for (const subsystem_summary& s : summary.subsystems) {
      // The widths match the heading: 7 for REPORTS and 19 for a time such as "2024-03-05
      // 14:07:09". printable limits the name before it is padded, so a long one cannot push the
      // columns aside.
      add(pad_right(printable(s.name, kNameWidth), kNameWidth) + " " +
          pad_left(std::to_string(s.reports), 7) + "  " +
          pad_right(stamp_time(s.oldest_stamp), 19) + "  " +
          pad_right(stamp_time(s.newest_stamp), 19) + "  " + human_size(s.bytes));
      for (const reason_count& r : s.reasons) {
        // Only the first line is shown, and the newlines tell how many more there are: "a\nb\nc"
        // becomes "a (+2 lines)". The suffix is added before printable cuts to the width, so a
        // long first line can lose it.
        const size_t lines =
            static_cast<size_t>(std::count(r.reason.begin(), r.reason.end(), '\n'));
        std::string reason = first_line(r.reason);
        if (lines > 0) reason += " (+" + plural(lines, "line", "lines") + ")";
        add(pad_left(std::to_string(r.count), kReasonIndent - 2) + "  " +
            printable(reason, kTerminalWidth - kReasonIndent));
      }
      // Reports missing from the reason counts: with 5 reports and reasons counted 3 and 1, one is
      // left. The subtraction is unsigned and relies on the reason counts not adding up to more
      // than reports.
      const uint64_t unread = s.reports - [&] {
        uint64_t n = 0;
        for (const reason_count& r : s.reasons) n += r.count;
        return n;
      }();
      if (unread > 0) {
        add(pad_left(std::to_string(unread), kReasonIndent - 2) + "  (no readable crashinfo)");
      }
    }
    add("");
  }
  if (parts.totals) {
  add(pad_right("total", kNameWidth) + " " + plural(summary.reports, "report", "reports") + ", " +
      human_size(summary.bytes));
  if (summary.reports != 0) {
    for (const std::string& line : states_lines(summary.states, kTerminalWidth - kNameWidth - 1)) {
      add(std::string(kNameWidth + 1, ' ') + line);
    }
  }
  add(pad_right("orphans", kNameWidth) + " " +
      plural(summary.orphans, "coredump without crashinfo", "coredumps without crashinfo") +
      (summary.orphans ? ", " + human_size(summary.orphan_bytes) : ""));
  add(pad_right("other", kNameWidth) + " " + plural(summary.other_entries, "entry", "entries") +
      (summary.other_bytes ? ", " + human_size(summary.other_bytes) : ""));
  }
  const file_system_use& fs = summary.file_system;
  if (!parts.file_system) {
  } else if (fs.known) {
    add(pad_right("file system", kNameWidth) + " " + human_size(fs.used) + " used, " +
        human_size(fs.available) + " available, " + human_size(fs.size) + " in all (" +
        percent(fs.used, fs.size) + " used)");
  } else {
    add(pad_right("file system", kNameWidth) + " unknown");
  }
  const space_guard_limits& g = summary.guard;
  if (!parts.guard) {
  } else if (g.max_use_bytes == 0 && g.keep_free_bytes == 0) {
    add(pad_right("space guard", kNameWidth) + " off (max_use_mb and keep_free_mb not set)");
  } else {
    // The label goes on whichever limit is printed first. After the max use line, indent turns
    // into blanks of the same width, so keep free lines up below it; if only keep free is set, it
    // gets the label.
    std::string indent = pad_right("space guard", kNameWidth) + " ";
    if (g.max_use_bytes != 0) {
      // Compared with the bytes of the dump directory, other files included, not with what the
      // file system has in use.
      add(indent + "max use " + human_size(g.max_use_bytes) + ": " +
          human_size(summary.dump_dir_bytes) + " used (" +
          percent(summary.dump_dir_bytes, g.max_use_bytes) + ")");
      indent = std::string(kNameWidth + 1, ' ');
    }
    if (g.keep_free_bytes != 0) {
      std::string line = indent + "keep free " + human_size(g.keep_free_bytes) + ": ";
      if (fs.known) {
        // Having exactly the limit available still meets it.
        line += human_size(fs.available) + " available" +
                (fs.available >= g.keep_free_bytes ? "" : ", below the limit");
      } else {
        line += "free space unknown";
      }
      add(line);
    }
  }
  return out;
}

}  // namespace

int run_summary(const report_request& request) {
  // Each directory tallied as its walk hands the reports over: no report is kept.
  std::vector<dump_dir_scan> dirs;
  // Parallel to dirs: both grow together at the end of a successful pass, so tallies[d] belongs to
  // dirs[d].
  std::vector<summary_tally> tallies;
  bool troubled = false;
  for (const std::string& dir : distinct_dirs(request.dirs)) {
    dump_dir_scan scan;
    summary_tally tally;
    // dirs.size() is the index this directory gets if its scan succeeds; a failed one adds
    // nothing, and the next directory takes the same number.
    const bool ok = scan_dump_dir(
        dir, static_cast<uint32_t>(dirs.size()), request.filter.scan,
        [&](const crash_report& report) {
          // The scan is given only the subsystem and time bounds, so the filter by state has to be
          // applied here.
          if (passes_states(request.filter, report)) tally_report(&tally, report);
          return true;
        },
        [](const std::string& line) { (void)report_failure(line); }, &scan);
    // Trouble in one directory does not stop the others: the summary is still printed, and the
    // exit status tells that something is missing from it.
    troubled = troubled || !ok || scan.unreadable != 0;
    if (!ok) {
      (void)report_failure(scan.error);
      continue;  // left out whole, as a listing leaves it
    }
    tally.totals.other_entries = scan.other_entries;
    tally.totals.other_bytes = scan.other_bytes;
    dirs.push_back(std::move(scan));
    tallies.push_back(std::move(tally));
  }
  // Each failure has been reported in the loop, so only the status is left to give.
  if (dirs.empty()) return kExitFailure;
  const space_guard_limits guard = read_space_guard_limits();
  // Moves tallies[d] away, so it may run once for each d, and only after merge_tally has read the
  // tallies.
  const auto dir_summary = [&](size_t d) {
    dump_summary summary = finish_summary(std::move(tallies[d]));
    summary.file_system = file_system_of(dirs[d].dir);
    summary.guard = guard;
    return summary;
  };
  const int status = troubled ? kExitFailure : 0;
  // Goes by the directories asked for, not those that could be scanned: of two with one failing,
  // the output keeps the form for several. With one asked for, dirs[0] exists, as an empty dirs
  // has returned above.
  if (request.dirs.size() == 1) {
    const dump_summary summary = dir_summary(0);
    if (request.json) {
      Json::Value doc = summary_json(dirs[0].dir, summary);
      doc["schema_version"] = kReportSchemaVersion;
      return write_json(doc, stdout) ? status : report_failure("cannot write the summary");
    }
    const std::string text = human_text(summary, text_parts());
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      return report_failure("cannot write the summary");
    }
    return status;
  }

  // Several directories: each one's totals, then the whole.
  summary_tally all_tally;
  // Has to come before the first dir_summary call, which empties the tally it uses.
  for (const summary_tally& t : tallies) merge_tally(&all_tally, t);
  dump_summary whole = finish_summary(std::move(all_tally));
  // whole is given the limits but no file_system, since the directories may lie on different ones.
  // Its keep free line therefore reads "free space unknown".
  whole.guard = guard;
  if (request.json) {
    Json::Value doc = summary_totals_json(whole);
    doc["schema_version"] = kReportSchemaVersion;
    Json::Value& dir_docs = doc["dump_dirs"] = Json::Value(Json::arrayValue);
    for (size_t d = 0; d < dirs.size(); ++d) dir_docs.append(summary_json(dirs[d].dir, dir_summary(d)));
    return write_json(doc, stdout) ? status : report_failure("cannot write the summary");
  }
  std::string text;
  // Subsystems and limits are printed once, for the whole, while each directory shows its own
  // totals and file system.
  text_parts per_dir;
  per_dir.subsystems = false;
  per_dir.guard = false;
  for (size_t d = 0; d < dirs.size(); ++d) {
    // Cut at the front, as the end of a path is what tells similar directories apart.
    text += pad_right("dump dir", kNameWidth) + " " +
            printable_tail(dirs[d].dir, kTerminalWidth - kNameWidth - 1) + "\n";
    text += human_text(dir_summary(d), per_dir) + "\n";
  }
  text_parts all;
  all.file_system = false;
  text += pad_right("all", kNameWidth) + " " + std::to_string(dirs.size()) +
          " dump directories\n";
  text += human_text(whole, all);
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
    return report_failure("cannot write the summary");
  }
  return status;
}
