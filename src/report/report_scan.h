// The one walk of a dump directory: each report handed over once, as soon as both of its files
// have been looked at. The sorted listing, the streamed one and `summary` all take what it
// hands over. Only reads: nothing is written, locked or deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "report/report_record.h"
#include "report/scan_options.h"

struct dump_dir_scan {
  std::string dir;
  bool ok = false;
  std::string error;  // one line when !ok
  // Entries that are not part of a report: foreign names, directories, a second file of a stem.
  uint64_t other_entries = 0;
  uint64_t other_bytes = 0;  // sizes of the regular files among them
  uint64_t unreadable = 0;   // files that could not be read or examined, each warned of
};

// Walks dir and dir/coredump, as the directory of index dir_index. Each report that passes the
// options goes to emit once (emit returns false to stop); each file that cannot be read or
// examined goes to warn as one line, and the walk goes on. Returns false when dir cannot be
// opened or listed, with the line in scan->error; reports already handed over stay so.
bool scan_dump_dir(const std::string& dir, uint32_t dir_index, const scan_options& options,
                   const std::function<bool(const crash_report&)>& emit,
                   const std::function<void(const std::string&)>& warn, dump_dir_scan* scan);

