// `show`: one report's files, then its crashinfo text, escaped for the terminal; or, with
// --raw, the crashinfo file's bytes alone.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "report/coredump_reader.h"
#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_lookup.h"
#include "report/report_listing.h"
#include "report/report_walk.h"
#include "report/text_format.h"

namespace {

// Fits the longest labels, such as "subsystem:" with ten characters, and one space after them.
constexpr size_t kLabelWidth = 11;

std::string label(const char* name) { return pad_right(std::string(name) + ":", kLabelWidth); }

std::string file_line(const artifact_file& file) {
  return human_size(file.size) + " (" + std::to_string(file.size) + " bytes), modified " +
         local_time(file.mtime_sec);
}

// status is what the lookup reported; it is returned when the copy succeeds, so trouble met on the
// way to the report is not lost.
int show_raw(const std::string& dir, const crash_report& report, int status) {
  if (!report.crashinfo.present) {
    return report_failure("crash report " + report.stem + " has no crashinfo file");
  }
  uint64_t bytes = 0;
  std::string error;
  if (!copy_coredump(dir, crashinfo_path_of(dir, report), false, true, STDOUT_FILENO, &bytes,
                     &error)) {
    return report_failure(error);
  }
  return status;
}

}  // namespace

int run_show(const report_request& request) {
  if (request.raw) {
    // Checked before the lookup, so a refused request does not search the dump directories first.
    if (int status = refuse_terminal_output(); status != 0) return status;
  }
  dump_listing listing;
  int status = 0;
  crash_report found;
  size_t index = 0;
  // Fills listing, found, index and status together. index is the report's place in the listing,
  // which the JSON branch needs; status may be nonzero even though the report was found, and is
  // then the exit status after a complete output.
  if (!named_report(request, &listing, &found, &index, &status)) return status;
  const crash_report* report = &found;
  // report->dir is an index into listing.dirs, not a path, so a record is of use only with the
  // listing it came from.
  const std::string& dir = listing.dirs[report->dir].dir;
  if (request.raw) return show_raw(dir, *report, status);
  if (request.json) {
    // The document list --json gives, of this one report.
    listing.order.assign(1, static_cast<uint32_t>(index));
    return write_list_document(request, listing) ? status
                                                 : report_failure("cannot write the report");
  }
  const std::string crashinfo_path = crashinfo_path_of(dir, *report);
  const std::string coredump_path = coredump_path_of(dir, *report);
  std::string crashinfo_text;
  uint64_t crashinfo_size = 0;
  // A present crashinfo file that cannot be read ends the command here, before any output, since
  // its text is the main thing shown.
  if (report->crashinfo.present) {
    std::string error;
    if (!read_crashinfo_text(dir, crashinfo_path, &crashinfo_text, &crashinfo_size, &error)) {
      return report_failure(error);
    }
  }

  // The whole output is gathered first and written once at the end, so an early return above or
  // below leaves no half report on standard output.
  std::string out;
  auto add = [&](const std::string& line) {
    out += line;
    out += '\n';
  };
  // Second lines about a file start under the value, not under the label.
  const std::string indent(kLabelWidth, ' ');
  add(label("report") + printable(report->stem, 200));
  add(label("subsystem") + printable(report_subsystem(*report), 200));
  add(label("time") + printable(stamp_time(stem_stamp(report->stem)), 200));
  add(label("state") + state_name(state_of(*report)));
  if (report->crashinfo.present) {
    add(label("crashinfo") + printable(crashinfo_path, 1000));
    add(indent + file_line(report->crashinfo));
  } else {
    add(label("crashinfo") + "none");
  }
  if (report->coredump.present) {
    add(label("coredump") + printable(coredump_path, 1000));
    add(indent + file_line(report->coredump));
    // The stat gives only the compressed size. The uncompressed one is the byte count
    // copy_coredump reports, with -1 passed where show_raw passes standard output. A failure here
    // becomes a line of the report and leaves status as it is, unlike an unreadable crashinfo
    // file.
    if (report->coredump.compressed) {
      uint64_t bytes = 0;
      std::string error;
      if (copy_coredump(dir, coredump_path, true, false, -1, &bytes, &error)) {
        add(indent + "zstd, " + human_size(bytes) + " (" + std::to_string(bytes) +
            " bytes) uncompressed");
      } else {
        add(indent + "zstd, unreadable: " + printable(error, 200));
      }
    }
  } else {
    add(label("coredump") + "none");
  }
  // crashinfo_record fills the fields used below only for a valid file, so each of the four notes
  // asks for readable first. The notes are independent of one another, and several may appear for
  // one report.
  const bool readable = report->crashinfo.present && report->valid;
  if (readable && report->truncated) {
    add(label("truncated") + "the space guard kept " + std::to_string(report->kept_bytes) +
        " of " + std::to_string(report->read_bytes) + " bytes read");
  }
  if (readable && report->coredump_short) {
    add(label("truncated") + "the coredump holds " + std::to_string(report->held_bytes) +
        " of " + std::to_string(report->announced_bytes) + " bytes announced");
  }
  if (readable && report->stopped) {
    add(label("stopped") + "the daemon stopped after " + std::to_string(report->stopped_read) +
        " of " + std::to_string(report->stopped_announced) + " bytes announced");
  }
  if (readable && report->dropped) {
    add(label("dropped") + "no coredump kept: " + printable(report->dropped_cause, 200));
  }
  if (report->crashinfo.present) {
    add("");
    // Only the file name: what follows the last slash, or the whole path if it has none.
    add("--- " + printable(crashinfo_path.substr(crashinfo_path.rfind('/') + 1), 200));
    // Line by line, with what could drive the terminal escaped as \xNN (and \ as \\).
    out += terminal_text(crashinfo_text);
    // crashinfo_size is the file's size at fstat, while the text ends at kMaxCrashinfoBytes. For a
    // file of 1,500,000 bytes the text has 1,048,576, and the last line counts 451,424 more.
    if (crashinfo_size > crashinfo_text.size()) {
      // What the tool reads of a crashinfo file has an end; show --raw gives the rest.
      if (!crashinfo_text.empty() && crashinfo_text.back() != '\n') out += '\n';
      out += "\xE2\x80\xA6 " + std::to_string(crashinfo_size - crashinfo_text.size()) +
             " more bytes not shown\n";
    }
  }
  // stdio buffers, so a full disk may show only at the flush; without fflush the command could
  // report success for output that was lost.
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
    return report_failure("cannot write the report");
  }
  return status;
}
