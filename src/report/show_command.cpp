// `show`: one report's files, then its crashinfo text verbatim.
#include <stdio.h>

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

}  // namespace

int run_show(const std::string& dir, const std::string& target, const std::string& subsystem) {
  dump_listing listing;
  std::string error;
  scan_options options;
  options.keep_text = true;
  options.subsystem = subsystem;
  if (!scan_dump_dir(dir, options, &listing, &error)) return report_failure(error);
  const crash_report* report = find_report(listing, dir, target, subsystem, &error);
  if (report == nullptr) return report_failure(error);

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
      const coredump_read dump = copy_coredump(report->coredump.path, true, false, -1);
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
    out += report->crashinfo_text;  // verbatim, as the daemon wrote it
  }
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
    return report_failure("cannot write the report");
  }
  return 0;
}
