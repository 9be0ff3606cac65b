// `summary`: per subsystem what is kept and why it crashed, then the totals and the space.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_json.h"
#include "report/report_lookup.h"
#include "report/report_scan.h"
#include "report/report_summary.h"
#include "report/text_format.h"

namespace {

constexpr size_t kTerminalWidth = 80;
constexpr size_t kNameWidth = 12;
// A reason line is the count padded to 6, two blanks, then up to 72 characters of reason, which
// makes 80.
constexpr size_t kReasonIndent = 8;

std::string percent(uint64_t part, uint64_t whole) {
  // A whole of zero has no percentage, and the early return also avoids the division. For example,
  // 1 of 3 gives "33 %".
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
  // Starting with one empty line keeps lines.back() valid. When no state occurs, that single empty
  // line is the result.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < kReportStates; ++i) {
    const auto s = static_cast<report_state>(i);
    if (states.of(s) == 0) continue;
    const std::string item = std::to_string(states.of(s)) + " " + state_name(s);
    // The 2 stands for ", " before the item and the 1 for a comma that may have to end the line.
    // With width 67, a line of 50 still takes an item of 14 (50 + 2 + 14 + 1 = 67), while one of
    // 15 starts a new line.
    if (!lines.back().empty() && lines.back().size() + 2 + item.size() + 1 > width) {
      lines.back() += ",";
      lines.emplace_back();
    }
    if (!lines.back().empty()) lines.back() += ", ";
    lines.back() += item;
  }
  return lines;
}

// Selects the sections human_text prints. The defaults print them all, as for a single directory;
// with several, run_summary switches some off.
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
  if (!parts.subsystems) {
  } else if (summary.subsystems.empty()) {
    add("no crash reports");
  } else {
    add(pad_right("SUBSYSTEM", kNameWidth) +
        " REPORTS  OLDEST               NEWEST               USED");
    for (const subsystem_summary& s : summary.subsystems) {
      // The name is made printable and cut before it is padded, because the padding counts the
      // characters that will be shown. The stamps get 19 columns, the length of "2024-03-05
      // 14:07:09".
      add(pad_right(printable(s.name, kNameWidth), kNameWidth) + " " +
          pad_left(std::to_string(s.reports), 7) + "  " +
          pad_right(stamp_time(s.oldest_stamp), 19) + "  " +
          pad_right(stamp_time(s.newest_stamp), 19) + "  " + human_size(s.bytes));
      for (const reason_count& r : s.reasons) {
        // Counts line feeds, so "a\nb\nc" is shown as "a (+2 lines)". The suffix is added before
        // printable cuts the line, so a long first line can lose it.
        const size_t lines =
            static_cast<size_t>(std::count(r.reason.begin(), r.reason.end(), '\n'));
        std::string reason = first_line(r.reason);
        if (lines > 0) reason += " (+" + plural(lines, "line", "lines") + ")";
        add(pad_left(std::to_string(r.count), kReasonIndent - 2) + "  " +
            printable(reason, kTerminalWidth - kReasonIndent));
      }
      // Reports that no reason accounts for: 5 reports with reason counts 3 and 1 leave 1. The
      // subtraction is unsigned and relies on the counts never adding up to more than s.reports.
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
  // Without reports states_lines would return its one empty line, which would print as a line of
  // blanks.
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
    // indent carries the section's name for the first line printed and turns to blanks once the
    // max use line is out. The name thus appears once, even when only keep free is set.
    std::string indent = pad_right("space guard", kNameWidth) + " ";
    if (g.max_use_bytes != 0) {
      // Measured against the whole dump directory, reports and other files together, so the
      // percentage can pass 100.
      add(indent + "max use " + human_size(g.max_use_bytes) + ": " +
          human_size(summary.dump_dir_bytes) + " used (" +
          percent(summary.dump_dir_bytes, g.max_use_bytes) + ")");
      indent = std::string(kNameWidth + 1, ' ');
    }
    if (g.keep_free_bytes != 0) {
      std::string line = indent + "keep free " + human_size(g.keep_free_bytes) + ": ";
      if (fs.known) {
        // Available space exactly equal to the limit does not count as below it.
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
  dump_listing listing;
  const size_t failed = scan_dirs(request.dirs, request.filter.scan, &listing);
  // Gives up only when no directory could be scanned, which includes an empty list (0 == 0). Past
  // this point at least one directory is usable.
  if (failed == request.dirs.size()) return kExitFailure;
  // Newest first: among reasons of equal count, the newest comes first.
  order_reports(&listing, false, [&](const crash_report& r) { return passes_states(request.filter, r); });
  const space_guard_limits guard = read_space_guard_limits();
  // Summarizes directory d, or all of them when d is -1. The whole gets no file system figures,
  // since its directories may lie on different ones. summarize follows listing.order, so
  // order_reports has to run first.
  const auto dir_summary = [&](int d) {
    dump_summary summary = summarize(listing, request.filter, d);
    if (d >= 0) summary.file_system = file_system_of(listing.dirs[static_cast<size_t>(d)].dir);
    summary.guard = guard;
    return summary;
  };
  // A partial failure still prints what was scanned but ends with a failing exit code.
  const int status = failed == 0 ? 0 : kExitFailure;
  // A single directory that failed has already returned above, so failed is 0 here and success can
  // return plain 0.
  if (request.dirs.size() == 1) {
    const dump_summary summary = dir_summary(0);
    if (request.json) {
      Json::Value doc = summary_json(listing.dirs[0].dir, summary);
      doc["schema_version"] = kReportSchemaVersion;
      return write_json(doc, stdout) ? 0 : report_failure("cannot write the summary");
    }
    const std::string text = human_text(summary, text_parts());
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      return report_failure("cannot write the summary");
    }
    return 0;
  }

  // Several directories: each one's totals, then the whole.
  const dump_summary whole = dir_summary(-1);
  if (request.json) {
    Json::Value doc = summary_totals_json(whole);
    doc["schema_version"] = kReportSchemaVersion;
    // dirs refers into doc, so the appends below land in the document itself.
    Json::Value& dirs = doc["dump_dirs"] = Json::Value(Json::arrayValue);
    for (size_t d = 0; d < listing.dirs.size(); ++d) {
      // Failed directories are skipped without renumbering, because d must stay the index that
      // dir_summary expects.
      if (!listing.dirs[d].ok) continue;
      dirs.append(summary_json(listing.dirs[d].dir, dir_summary(static_cast<int>(d))));
    }
    return write_json(doc, stdout) ? status : report_failure("cannot write the summary");
  }
  std::string text;
  text_parts per_dir;
  // Subsystems and guard limits are printed once, for the whole; each directory shows its own
  // totals and file system.
  per_dir.subsystems = false;
  per_dir.guard = false;
  for (size_t d = 0; d < listing.dirs.size(); ++d) {
    if (!listing.dirs[d].ok) continue;
    // A long path loses its beginning, not its end, and gets the 67 columns left after the name
    // column.
    text += pad_right("dump dir", kNameWidth) + " " +
            printable_tail(listing.dirs[d].dir, kTerminalWidth - kNameWidth - 1) + "\n";
    text += human_text(dir_summary(static_cast<int>(d)), per_dir) + "\n";
  }
  text_parts all;
  // file_system stays unknown in the whole summary, so printing it would only add an "unknown"
  // line.
  all.file_system = false;
  // Counts the scanned directories only: 3 requested with 1 failed gives 2.
  text += pad_right("all", kNameWidth) + " " + std::to_string(listing.dirs.size() - failed) +
          " dump directories\n";
  text += human_text(whole, all);
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
    return report_failure("cannot write the summary");
  }
  return status;
}
