// `list`: one row per report, newest first; or the same as one JSON document, or as JSON Lines.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text_escape.h"
#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_json.h"
#include "report/report_lookup.h"
#include "report/report_output.h"
#include "report/report_scan.h"
#include "report/text_format.h"

namespace {

constexpr size_t kTerminalWidth = 80;
constexpr size_t kTimeWidth = 19;   // 2024-03-05 14:07:09
constexpr size_t kSizeWidth = 8;    // human_size()
constexpr size_t kStateWidth = 12;  // no crashinfo
constexpr size_t kMaxSubsystemWidth = 12;
constexpr size_t kMaxCountWidth = 10;
constexpr size_t kMinReasonWidth = 12;
constexpr size_t kMinDirWidth = 4;

// The cells of one text row. make_row leaves dir empty and reason uncut, since their widths are
// known only after write_text has measured the whole listing.
struct row {
  std::string dir, time, subsystem, size, mark, count, state, reason;
};

// Normalises a numeric counter, so "007\n" shows as 7. Text that is no number, or overflows 64
// bits, is shown by its first line, and a dash stands for no readable counter.
std::string count_cell(const crash_report& report) {
  const bool readable = report.crashinfo.present && report.valid;
  uint64_t count = 0;
  if (!readable || !report.has_count) return "-";
  if (crash_count_number(report.count_text, &count)) return std::to_string(count);
  return printable(first_line(report.count_text), kMaxCountWidth);
}

row make_row(const crash_report& report) {
  row r;
  r.time = printable(stamp_time(stem_stamp(report.stem)), kTimeWidth);
  r.subsystem = printable(report_subsystem(report), kMaxSubsystemWidth);
  r.size = report.coredump.present ? human_size(report.coredump.size) : "-";
  r.mark = report.coredump.present && report.coredump.compressed ? "z" : " ";
  r.count = printable(count_cell(report), kMaxCountWidth);
  r.state = state_name(state_of(report));
  r.reason = report.crashinfo.present && report.valid ? first_line(report.reason) : "-";
  return r;
}

// The subsystem is left out on purpose: the message for an empty listing names it separately, as
// in "no matching crash reports of X in DIR".
bool any_filter(const report_request& request) {
  const report_filter& f = request.filter;
  return f.states != 0 || !f.scan.since_stamp.empty() || !f.scan.until_stamp.empty();
}

int write_failure() { return report_failure("cannot write the listing"); }

// The text rows. With several directories each row begins with its directory, cut from the left.
bool write_text(const report_request& request, const dump_listing& listing) {
  output_buffer out;
  if (listing.order.empty()) {
    const std::string& subsystem = request.filter.scan.subsystem;
    // Escaped as a whole because the subsystem and the directories come from the command line; the
    // line feed is added afterwards so that it stays a real one.
    out.text = escape_text(std::string("no ") + (any_filter(request) ? "matching " : "") +
                               "crash reports" + (subsystem.empty() ? "" : " of " + subsystem) +
                               " in " + dir_names(listing),
                           kTerminalLineEscape) +
               "\n";
    return finish_output(&out);
  }
  // Goes by the directories asked for, not by those that could be read, so the columns stay the
  // same when one of them fails.
  const bool with_dir = request.dirs.size() > 1;
  size_t subsystem_width = 9;  // SUBSYSTEM
  size_t count_width = 5;      // COUNT
  // A first pass over the reports finds the widths, as the header and the first row already need
  // them. Both columns start at the width of their headings.
  for (const uint32_t i : listing.order) {
    const crash_report& report = listing.reports[i];
    subsystem_width = std::max(
        subsystem_width, display_width(printable(report_subsystem(report), kMaxSubsystemWidth)));
    count_width = std::max(count_width, display_width(printable(count_cell(report), kMaxCountWidth)));
  }
  // Sums the columns and their separators in the order line() writes them, so the two must change
  // together. With the narrowest columns it is 19+1+9+1+8+2+1+5+1+12+1 = 60, which leaves 20 for
  // the reason.
  const size_t fixed =
      kTimeWidth + 1 + subsystem_width + 1 + kSizeWidth + 2 + 1 + count_width + 1 + kStateWidth + 1;
  size_t dir_width = 0;
  std::vector<std::string> dir_cells;
  if (with_dir) {
    size_t widest = 3;  // DIR
    for (const dump_dir_scan& d : listing.dirs) {
      widest = std::max(widest, display_width(printable(d.dir, static_cast<size_t>(-1))));
    }
    // What 80 columns leave beside the reason's least width, or the least a path tells by.
    const size_t room = kTerminalWidth > fixed + kMinReasonWidth + 1 + kMinDirWidth
                            ? kTerminalWidth - fixed - kMinReasonWidth - 1
                            : kMinDirWidth;
    // With fixed at 60, room is 80-60-12-1 = 7. With the widest subsystem and count columns fixed
    // is 68 and room falls back to 4; the row then takes 68+5+12 = 85 columns, as the least widths
    // win over the terminal width.
    dir_width = std::min(widest, room);
    for (const dump_dir_scan& d : listing.dirs) dir_cells.push_back(printable_tail(d.dir, dir_width));
  }
  const size_t used = fixed + (with_dir ? dir_width + 1 : 0);
  const size_t reason_width =
      kTerminalWidth > used + kMinReasonWidth ? kTerminalWidth - used : kMinReasonWidth;
  auto line = [&](const row& r, const std::string& reason) {
    std::string l = (with_dir ? pad_right(r.dir, dir_width) + " " : std::string()) +
                    pad_right(r.time, kTimeWidth) + " " + pad_right(r.subsystem, subsystem_width) +
                    " " + pad_left(r.size, kSizeWidth) + " " + r.mark + " " +
                    pad_left(r.count, count_width) + " " + pad_right(r.state, kStateWidth) + " " +
                    reason;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out.text += l;
    out.text += '\n';
    write_out(&out);
  };
  line(row{"DIR", "TIME", "SUBSYSTEM", "COREDUMP", " ", "COUNT", "STATE", ""}, "REASON");
  for (const uint32_t i : listing.order) {
    const crash_report& report = listing.reports[i];
    row r = make_row(report);
    if (with_dir) r.dir = dir_cells[report.dir];
    line(r, printable(r.reason, reason_width));
  }
  return finish_output(&out);
}

// The document of list --json: today's shape for one directory; with several, one object per
// directory in dump_dirs. Written a report at a time.
bool write_document(const report_request& request, const dump_listing& listing) {
  output_buffer out;
  const bool several = request.dirs.size() > 1;
  // Nesting level of a report object, at two spaces a level: 4 spaces for one directory, 8 inside
  // dump_dirs.
  const int depth = several ? 4 : 2;
  const std::string indent(several ? 4 : 0, ' ');
  out.text = "{\n";
  if (several) out.text += "  \"dump_dirs\" : \n  [";
  bool first_dir = true;
  // Runs on across the directories and is not reset. This relies on listing.order being grouped by
  // directory in index order; a report out of that sequence would stop the walk and be left out.
  size_t at = 0;
  for (uint32_t d = 0; d < listing.dirs.size(); ++d) {
    // A directory that failed gets no object at all, which sets it apart from a readable one with
    // an empty reports array.
    if (!listing.dirs[d].ok) continue;
    if (several) {
      out.text += first_dir ? "\n    {\n" : ",\n    {\n";
      first_dir = false;
    }
    out.text += indent + "  \"dump_dir\" : " + json_string(listing.dirs[d].dir) + ",\n";
    out.text += indent + "  \"reports\" : ";
    bool first = true;
    for (; at < listing.order.size() && listing.reports[listing.order[at]].dir == d; ++at) {
      // The opening bracket waits for the first report, so that a directory without any can be
      // written as [] below.
      out.text += first ? "\n" + indent + "  [\n" : ",\n";
      first = false;
      out.text.append(2 * static_cast<size_t>(depth), ' ');
      append_report_json(listing.reports[listing.order[at]], listing.dirs[d].dir, depth, &out.text);
      write_out(&out);
    }
    out.text += first ? "[]" : "\n" + indent + "  ]";
    if (several) out.text += "\n    }";
  }
  if (several) out.text += first_dir ? "[]," : "\n  ],";
  else out.text += ",";
  out.text += "\n  \"schema_version\" : " + std::to_string(kReportSchemaVersion) + "\n}\n";
  return finish_output(&out);
}

// Returns false once the output has failed, which callers use to stop early.
bool write_line(const crash_report& report, const std::string& dir, output_buffer* out) {
  append_report_json(report, dir, -1, &out->text);
  out->text += '\n';
  write_out(out, true);
  return !out->failed;
}

}  // namespace

// Unsorted JSON Lines stream each report as it is read; the other forms scan all directories first
// because they need an order. A directory that fails does not stop the rest, but the exit status
// still becomes kExitFailure.
int run_list(const report_request& request) {
  if (request.json_lines && request.unsorted) {
    size_t failed = 0;
    output_buffer out;
    for (uint32_t d = 0; d < request.dirs.size(); ++d) {
      const std::string& dir = request.dirs[d];
      std::string error;
      const bool ok = stream_dump_dir(
          dir, d, request.filter.scan,
          [&](const crash_report& report) {
            // A report that the state filter rejects returns true so that the scan goes on; false
            // is kept for a failed write.
            return !passes_states(request.filter, report) || write_line(report, dir, &out);
          },
          &error);
      // Tested before ok, so that a broken output is reported as such and not blamed on the
      // directory, and the remaining directories are not read for nothing.
      if (out.failed) return write_failure();
      if (!ok) {
        (void)report_failure(error);
        ++failed;
      }
    }
    return failed == 0 ? 0 : kExitFailure;
  }

  dump_listing listing;
  const size_t failed = scan_dirs(request.dirs, request.filter.scan, &listing);
  // With no directory readable, nothing is listed; otherwise the text form would claim that there
  // are no crash reports.
  if (failed == request.dirs.size()) return kExitFailure;
  const auto keep = [&](const crash_report& r) { return passes_states(request.filter, r); };
  if (request.json && !request.json_lines) {
    // One directory after the other, each newest first.
    order_reports(&listing, true, keep);
    if (!write_document(request, listing)) return write_failure();
  } else {
    // Orders the reports across directories rather than one directory after the other, so each row
    // or line has to carry its own directory.
    order_reports(&listing, false, keep);
    if (request.json_lines) {
      output_buffer out;
      for (const uint32_t i : listing.order) {
        const crash_report& report = listing.reports[i];
        if (!write_line(report, listing.dirs[report.dir].dir, &out)) return write_failure();
      }
    } else if (!write_text(request, listing)) {
      return write_failure();
    }
  }
  return failed == 0 ? 0 : kExitFailure;
}
