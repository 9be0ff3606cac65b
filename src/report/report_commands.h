// The tool's commands. Each returns the exit status: 0, or 1 after one line on standard error
// per failure (2 for a usage error found only once the directories are read).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/report_filter.h"

struct report_request {
  std::vector<std::string> dirs;  // at least one
  report_filter filter;           // list and summary; its subsystem also for show and cat
  bool json = false;
  bool json_lines = false;
  bool unsorted = false;  // with json_lines: each report as soon as it is scanned
  bool raw = false;
  uint64_t newest = 0;     // list -n: the newest that many; 0 is all
  bool reverse = false;    // list -r: oldest first
  bool no_legend = false;  // list --no-legend: no header row, no legend line
  std::string target;  // show and cat: a stem, "latest" or a subsystem
};

struct dump_listing;

// The document of list --json of the reports in listing.order: one directory's shape, or with
// several -d one object per directory in dump_dirs. False when it could not be written.
bool write_list_document(const report_request& request, const dump_listing& listing);

int run_list(const report_request& request);
int run_summary(const report_request& request);
int run_show(const report_request& request);
int run_cat(const report_request& request);
