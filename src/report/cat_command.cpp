// `cat`: a report's dump on standard output, decompressed or as stored.
#include <unistd.h>

#include <string>

#include "report/coredump_reader.h"
#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_lookup.h"
#include "report/report_listing.h"

int run_cat(const report_request& request) {
  // Comes before any lookup, so no directory is read for an output that is refused.
  if (int status = refuse_terminal_output(); status != 0) return status;
  dump_listing listing;
  int status = 0;
  crash_report report;
  size_t index = 0;
  if (!named_report(request, &listing, &report, &index, &status)) return status;
  if (!report.coredump.present)
    return report_failure("crash report " + report.stem + " has no coredump");
  const std::string& dir = listing.dirs[report.dir].dir;
  uint64_t bytes = 0;
  std::string error;
  if (!copy_coredump(dir, coredump_path_of(dir, report), report.coredump.compressed, request.raw,
                     STDOUT_FILENO, &bytes, &error)) {
    // Part of the dump may already be on standard output by now; the exit status is what marks it
    // as cut short.
    return report_failure(error);
  }
  // Not a plain 0: a status that named_report set while still finding the report survives a good
  // copy.
  return status;
}
