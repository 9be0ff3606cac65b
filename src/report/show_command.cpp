// `show`: one report's files, then its crashinfo text, escaped for the terminal; or, with
// --raw, the crashinfo file's bytes alone.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "report/coredump_reader.h"
#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_lookup.h"
#include "report/report_scan.h"
#include "report/text_format.h"

namespace {

constexpr size_t kLabelWidth = 11;

std::string label(const char* name) { return pad_right(std::string(name) + ":", kLabelWidth); }

std::string file_line(const artifact_file& file) {
  return human_size(file.size) + " (" + std::to_string(file.size) + " bytes), modified " +
         local_time(file.mtime_sec);
}

int show_raw(const std::string& dir, const crash_report& report) {
  if (!report.crashinfo.present) {
    return report_failure("crash report " + report.stem + " has no crashinfo file");
  }
  const coredump_read text = copy_coredump(dir, report.crashinfo.path, false, true, STDOUT_FILENO);
  if (!text.ok) return report_failure(text.error);
  return 0;
}

}  // namespace

int run_show(const std::string& dir, const std::string& target, const std::string& subsystem,
             bool raw) {
  if (raw) {
    if (int status = refuse_terminal_output(); status != 0) return status;
  }
  dump_listing listing;
  std::string error;
  scan_options options;
  options.keep_text = !raw;
  options.subsystem = subsystem;
  if (!scan_dump_dir(dir, options, &listing, &error)) return report_failure(error);
  const crash_report* report = find_report(listing, dir, target, subsystem, &error);
  if (report == nullptr) return report_failure(error);
  if (raw) return show_raw(dir, *report);

  std::string out;
  auto add = [&](const std::string& line) {
    out += line;
    out += '\n';
  };
  const std::string indent(kLabelWidth, ' ');
  add(label("report") + printable(report->stem, 200));
  add(label("subsystem") + printable(report->subsystem, 200));
  add(label("time") + printable(stamp_time(stem_stamp(report->stem)), 200));
  add(label("state") + state_name(state_of(*report)));
  if (report->crashinfo.present) {
    add(label("crashinfo") + printable(report->crashinfo.path, 1000));
    add(indent + file_line(report->crashinfo));
  } else {
    add(label("crashinfo") + "none");
  }
  if (report->coredump.present) {
    add(label("coredump") + printable(report->coredump.path, 1000));
    add(indent + file_line(report->coredump));
    if (report->coredump.compressed) {
      const coredump_read dump = copy_coredump(dir, report->coredump.path, true, false, -1);
      if (dump.ok) {
        add(indent + "zstd, " + human_size(dump.bytes) + " (" + std::to_string(dump.bytes) +
            " bytes) uncompressed");
      } else {
        add(indent + "zstd, unreadable: " + printable(dump.error, 200));
      }
    }
  } else {
    add(label("coredump") + "none");
  }
  if (report->content.truncated) {
    add(label("truncated") + "the space guard kept " + std::to_string(report->content.kept_bytes) +
        " of " + std::to_string(report->content.read_bytes) + " bytes read");
  }
  if (report->crashinfo.present) {
    add("");
    add("--- " +
        printable(report->crashinfo.path.substr(report->crashinfo.path.rfind('/') + 1), 200));
    // Line by line, with what could drive the terminal escaped as \xNN (and \ as \\).
    out += terminal_text(report->crashinfo_text);
  }
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
    return report_failure("cannot write the report");
  }
  return 0;
}
