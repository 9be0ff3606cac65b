// `cat`: a report's dump on standard output, decompressed or as stored.
#include <unistd.h>

#include <string>

#include "report/coredump_reader.h"
#include "report/report_commands.h"
#include "report/report_error.h"
#include "report/report_lookup.h"
#include "report/report_scan.h"

int run_cat(const report_request& request) {
  dump_listing listing;
  int status = 0;
  const crash_report* report = named_report(request, &listing, &status);
  if (report == nullptr) return status;
  if (!report->coredump.present)
    return report_failure("crash report " + report->stem + " has no coredump");
  const coredump_read dump =
      copy_coredump(coredump_path_of(listing.dirs[report->dir].dir, *report),
                    report->coredump.compressed, request.raw, STDOUT_FILENO);
  if (!dump.ok) return report_failure(dump.error);
  return status;
}
