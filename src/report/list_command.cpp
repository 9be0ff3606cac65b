// `list`: one row per report, newest first; or the same as one JSON document, or as JSON Lines.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text_escape.h"
#include "report/dir_column.h"
#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_json.h"
#include "report/report_lookup.h"
#include "report/report_output.h"
#include "report/report_listing.h"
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
// The same least width that make_dir_column applies to its room; the two constants should change
// together.
constexpr size_t kMinDirWidth = 4;

// The header row in write_text fills this by position, so the order of the members matters.
struct row {
  std::string dir, time, subsystem, size, mark, count, state, reason;
};

// "-" stands for a missing or invalid crashinfo and for a report without a counter. A counter of
// "7\n" shows as 7; one that is no number, or too large for 64 bits, shows the first line of its
// text instead.
std::string count_cell(const crash_report& report) {
  const bool readable = report.crashinfo.present && report.valid;
  uint64_t count = 0;
  if (!readable || !report.has_count) return "-";
  if (crash_count_number(report.count_text, &count)) return std::to_string(count);
  return printable(first_line(report.count_text), kMaxCountWidth);
}

// Leaves dir empty for write_text to fill in. The reason is still unescaped and uncut here,
// because its width depends on the other columns; write_text passes it through printable.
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

// Only chooses the word "matching" in the message for an empty listing. The subsystem is left out
// because that message names it itself.
bool any_filter(const report_request& request) {
  const report_filter& f = request.filter;
  return f.states != 0 || f.scan.has_since || f.scan.has_until;
}

int write_failure() { return report_failure("cannot write the listing"); }

// The text rows. With several directories each row begins with its directory, cut from the left.
bool write_text(const report_request& request, const dump_listing& listing) {
  output_buffer out;
  if (listing.order.empty()) {
    const std::string& subsystem = request.filter.scan.subsystem;
    // With a state filter and the subsystem wifi this reads "no matching crash reports of wifi in
    // ...". The subsystem comes from the command line, so the whole line is escaped.
    out.text = escape_text(std::string("no ") + (any_filter(request) ? "matching " : "") +
                               "crash reports" + (subsystem.empty() ? "" : " of " + subsystem) +
                               " in " + dir_names(listing),
                           kTerminalLineEscape) +
               "\n";
    return finish_output(&out);
  }
  const bool with_dir = request.dirs.size() > 1;
  // The widths start at the length of the header words, so the header fits even when every value
  // is shorter.
  size_t subsystem_width = 9;  // SUBSYSTEM
  size_t count_width = 5;      // COUNT
  // A first pass that only measures. The rows are built again in the second pass, so they need not
  // all be held in memory.
  for (const uint32_t i : listing.order) {
    const crash_report report = report_at(listing, i);
    subsystem_width = std::max(
        subsystem_width, display_width(printable(report_subsystem(report), kMaxSubsystemWidth)));
    count_width = std::max(count_width, display_width(printable(count_cell(report), kMaxCountWidth)));
  }
  // Everything but DIR and REASON, with the blanks between; it must match what the line lambda
  // below puts together. With the least widths it is 19+1+9+1+8+2+1+5+1+12+1 = 60.
  const size_t fixed =
      kTimeWidth + 1 + subsystem_width + 1 + kSizeWidth + 2 + 1 + count_width + 1 + kStateWidth + 1;
  size_t dir_width = 0;
  dir_column column;
  // With fixed at 60 the room is 80 - 60 - 12 - 1 = 7. From fixed 63 on it stays at 4, and a row
  // may then grow past 80 columns rather than lose a column.
  if (with_dir) {
    // What 80 columns leave beside the reason's least width, or the least a path tells by.
    const size_t room = kTerminalWidth > fixed + kMinReasonWidth + 1 + kMinDirWidth
                            ? kTerminalWidth - fixed - kMinReasonWidth - 1
                            : kMinDirWidth;
    std::vector<std::string> dirs;
    for (const dump_dir_scan& d : listing.dirs) dirs.push_back(d.dir);
    column = make_dir_column(dirs, room);
    dir_width = column.width;
  }
  const size_t used = fixed + (with_dir ? dir_width + 1 : 0);
  // Takes over what the DIR cells did not use: with fixed at 60 and a DIR width of 3, used is 64
  // and the reason gets 16 columns.
  const size_t reason_width =
      kTerminalWidth > used + kMinReasonWidth ? kTerminalWidth - used : kMinReasonWidth;
  // The reason is passed apart from the row so that the header word goes in uncut and a report's
  // reason already cut to its width. Header and rows share this lambda, which keeps their columns
  // aligned.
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
  if (!request.no_legend) {
    line(row{"DIR", "TIME", "SUBSYSTEM", "COREDUMP", " ", "COUNT", "STATE", ""}, "REASON");
  }
  for (const uint32_t i : listing.order) {
    const crash_report report = report_at(listing, i);
    row r = make_row(report);
    if (with_dir) r.dir = column.cells[report.dir];
    line(r, printable(r.reason, reason_width));
  }
  // Comes after the rows and is not cut to the terminal width, since it has to give whole paths.
  if (!column.legend.empty() && !request.no_legend) out.text += column.legend + "\n";
  return finish_output(&out);
}

}  // namespace

// Written a report at a time.
bool write_list_document(const report_request& request, const dump_listing& listing) {
  output_buffer out;
  const bool several = request.dirs.size() > 1;
  // The depth counts steps of two blanks: a record starts 4 columns in for one directory, 8 when
  // it sits inside a "dump_dirs" entry.
  const int depth = several ? 4 : 2;
  const std::string indent(several ? 4 : 0, ' ');
  out.text = "{\n";
  if (several) out.text += "  \"dump_dirs\" : \n  [";
  bool first_dir = true;
  // Moves forward only, across all directories. listing.order must therefore be grouped by
  // directory in ascending index, as select_reports does with dir_first; otherwise reports would
  // be left out.
  size_t at = 0;
  for (uint32_t d = 0; d < listing.dirs.size(); ++d) {
    // A directory that could not be read gets no entry in the document, not an empty one. This
    // relies on it having no reports in listing.order, where at would otherwise stop for good.
    if (!listing.dirs[d].ok) continue;
    if (several) {
      out.text += first_dir ? "\n    {\n" : ",\n    {\n";
      first_dir = false;
    }
    out.text += indent + "  \"dump_dir\" : " + json_string(listing.dirs[d].dir) + ",\n";
    out.text += indent + "  \"reports\" : ";
    bool first = true;
    for (; at < listing.order.size() && listing.packed[listing.order[at]].dir == d; ++at) {
      out.text += first ? "\n" + indent + "  [\n" : ",\n";
      first = false;
      out.text.append(2 * static_cast<size_t>(depth), ' ');
      append_report_json(report_at(listing, listing.order[at]), listing.dirs[d].dir, depth,
                         &out.text);
      write_out(&out);
    }
    // first is still true when the directory had no report to list, which gives "[]" instead of an
    // array that was never opened.
    out.text += first ? "[]" : "\n" + indent + "  ]";
    if (several) out.text += "\n    }";
  }
  if (several) out.text += first_dir ? "[]," : "\n  ],";
  else out.text += ",";
  out.text += "\n  \"schema_version\" : " + std::to_string(kReportSchemaVersion) + "\n}\n";
  return finish_output(&out);
}

namespace {

bool write_line(const crash_report& report, const std::string& dir, output_buffer* out) {
  // The negative depth asks for the record on a single line, which JSON Lines needs.
  append_report_json(report, dir, -1, &out->text);
  out->text += '\n';
  write_out(out, true);
  return !out->failed;
}


// The reports of the listing that the request asks for, in listing.order: the newest first (the
// newest N of them with -n), oldest first with -r, and with dir_first one directory after the
// other.
void select_reports(const report_request& request, dump_listing* listing, bool dir_first) {
  order_reports(listing, [&](const crash_report& r) { return passes_states(request.filter, r); });
  std::vector<uint32_t>& order = listing->order;
  // Cut before reversing: with -n 2 -r the two newest reports are kept and shown oldest first. The
  // other way round, the two oldest would be kept. A newest of 0 means no limit.
  if (request.newest != 0 && order.size() > request.newest) order.resize(request.newest);
  if (request.reverse) std::reverse(order.begin(), order.end());
  if (dir_first) {
    // Comes last, so that -n counts over all directories together. The sort must be stable to keep
    // the order by time within each directory.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return listing->packed[a].dir < listing->packed[b].dir;
    });
  }
}

// --json-lines --unsorted: each report written as soon as the walk hands it over.
int stream_list(const report_request& request) {
  bool troubled = false;
  output_buffer out;
  const std::vector<std::string> dirs = distinct_dirs(request.dirs);
  for (uint32_t d = 0; d < dirs.size(); ++d) {
    const std::string& dir = dirs[d];
    dump_dir_scan scan;
    const bool ok = scan_dump_dir(
        dir, d, request.filter.scan,
        [&](const crash_report& report) {
          // A report that the state filter rejects returns true like a written one; false comes
          // only from a failed write.
          return !passes_states(request.filter, report) || write_line(report, dir, &out);
        },
        [&](const std::string& line) { (void)report_failure(line); }, &scan);
    // Checked before ok, so that a failed output is reported as such and not as trouble with the
    // directory.
    if (out.failed) return write_failure();
    if (!ok) (void)report_failure(scan.error);
    // Trouble in one directory does not end the run: the others are still listed, and the exit
    // status tells at the end.
    troubled = troubled || !ok || scan.unreadable != 0;
  }
  return troubled ? kExitFailure : 0;
}

}  // namespace

int run_list(const report_request& request) {
  // Branches off before collect_reports, so that output need not wait for the whole walk and no
  // listing is built.
  if (request.json_lines && request.unsorted) return stream_list(request);
  dump_listing listing;
  const size_t failed = collect_reports(request.dirs, request.filter.scan, &listing);
  // With every directory failed nothing is written, not even an empty document;
  // write_list_document can therefore count on at least one readable directory.
  if (failed == listing.dirs.size()) return kExitFailure;
  if (request.json && !request.json_lines) {
    select_reports(request, &listing, true);
    if (!write_list_document(request, listing)) return write_failure();
  } else {
    select_reports(request, &listing, false);
    if (request.json_lines) {
      output_buffer out;
      for (const uint32_t i : listing.order) {
        const crash_report report = report_at(listing, i);
        if (!write_line(report, listing.dirs[report.dir].dir, &out)) return write_failure();
      }
    } else if (!write_text(request, listing)) {
      return write_failure();
    }
  }
  // A listing with gaps is still printed in full, but the exit status lets a script notice.
  return listing_troubled(listing) ? kExitFailure : 0;
}
