// `cat`: a report's dump on standard output, decompressed or as stored.
#include <unistd.h>

#include <string>

#include "report/coredump_reader.h"
#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_lookup.h"
#include "report/report_scan.h"

int run_cat(const std::string& dir, const std::string& target, const std::string& subsystem,
            bool raw) {
  if (int status = refuse_terminal_output(); status != 0) return status;
  dump_listing listing;
  std::string error;
  scan_options options;
  options.subsystem = subsystem;
  if (!scan_dump_dir(dir, options, &listing, &error)) return report_failure(error);
  const crash_report* report = find_report(listing, dir, target, subsystem, &error);
  if (report == nullptr) return report_failure(error);
  if (!report->coredump.present)
    return report_failure("crash report " + report->stem + " has no coredump");
  const coredump_read dump =
      copy_coredump(dir, report->coredump.path, report->coredump.compressed, raw, STDOUT_FILENO);
  if (!dump.ok) return report_failure(dump.error);
  return 0;
}
