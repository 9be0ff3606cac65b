// `list`: one row per report, newest first.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text_escape.h"
#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_json.h"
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

struct row {
  std::string time, subsystem, size, mark, count, state, reason;
};

row make_row(const crash_report& report) {
  row r;
  r.time = printable(stamp_time(stem_stamp(report.stem)), kTimeWidth);
  r.subsystem = printable(report.subsystem, kMaxSubsystemWidth);
  r.size = report.coredump.present ? human_size(report.coredump.size) : "-";
  r.mark = report.coredump.present && report.coredump.compressed ? "z" : " ";
  const crashinfo_content& c = report.content;
  const bool readable = report.crashinfo.present && c.valid;
  uint64_t count = 0;
  if (!readable || !c.has_count) {
    r.count = "-";
  } else if (crash_count_number(c.count_text, &count)) {
    r.count = std::to_string(count);
  } else {
    r.count = first_line(c.count_text);
  }
  r.count = printable(r.count, kMaxCountWidth);
  r.state = state_name(state_of(report));
  r.reason = readable ? first_line(c.reason) : "-";
  return r;
}

}  // namespace

int run_list(const std::string& dir, bool json, const std::string& subsystem) {
  dump_listing listing;
  std::string error;
  scan_options options;
  options.subsystem = subsystem;
  if (!scan_dump_dir(dir, options, &listing, &error)) return report_failure(error);
  if (json) {
    return write_json(list_json(dir, listing), stdout) ? 0
                                                       : report_failure("cannot write the listing");
  }
  if (listing.reports.empty()) {
    const std::string text =
        escape_text(subsystem.empty() ? "no crash reports in " + dir
                                      : "no crash reports of " + subsystem + " in " + dir,
                    kTerminalLineEscape) +
        "\n";
    if (fputs(text.c_str(), stdout) < 0 || fflush(stdout) != 0) {
      return report_failure("cannot write the listing");
    }
    return 0;
  }
  std::vector<row> rows;
  rows.reserve(listing.reports.size());
  size_t subsystem_width = 9;  // SUBSYSTEM
  size_t count_width = 5;      // COUNT
  for (const crash_report& report : listing.reports) {
    rows.push_back(make_row(report));
    subsystem_width = std::max(subsystem_width, display_width(rows.back().subsystem));
    count_width = std::max(count_width, display_width(rows.back().count));
  }
  const size_t fixed =
      kTimeWidth + 1 + subsystem_width + 1 + kSizeWidth + 2 + 1 + count_width + 1 + kStateWidth + 1;
  const size_t reason_width =
      kTerminalWidth > fixed + kMinReasonWidth ? kTerminalWidth - fixed : kMinReasonWidth;
  std::string out;
  out.reserve(rows.size() * kTerminalWidth);
  auto line = [&](const row& r, const std::string& reason) {
    std::string l = pad_right(r.time, kTimeWidth) + " " + pad_right(r.subsystem, subsystem_width) +
                    " " + pad_left(r.size, kSizeWidth) + " " + r.mark + " " +
                    pad_left(r.count, count_width) + " " + pad_right(r.state, kStateWidth) + " " +
                    reason;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l;
    out += '\n';
  };
  line(row{"TIME", "SUBSYSTEM", "COREDUMP", " ", "COUNT", "STATE", ""}, "REASON");
  for (const row& r : rows) line(r, printable(r.reason, reason_width));
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
    return report_failure("cannot write the listing");
  }
  return 0;
}
