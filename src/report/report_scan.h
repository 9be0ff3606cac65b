// Reads a dump directory into one record per crash report, for the report tool. Only reads:
// nothing is written, locked or deleted, and a file that vanishes meanwhile is left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/crashinfo_parser.h"

struct artifact_file {
  bool present = false;
  std::string path;
  uint64_t size = 0;  // st_size: what the file takes on disk as the space guard counts it
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool compressed = false;  // a coredump stored as one zstd frame
};

enum class report_state { complete, truncated, no_coredump, no_crashinfo, damaged };

struct crash_report {
  std::string stem;
  std::string subsystem;
  artifact_file crashinfo;
  artifact_file coredump;
  crashinfo_content content;   // parsed from the crashinfo file, when there is one
  std::string crashinfo_text;  // the file as read, when the scan was asked to keep it
};

struct dump_listing {
  std::vector<crash_report> reports;  // newest first
  // Entries that are not part of a report: foreign names, directories, a second file of a stem.
  uint64_t other_entries = 0;
  uint64_t other_bytes = 0;  // sizes of the regular files among them
};

struct scan_options {
  bool keep_text = false;  // keep each crashinfo file's bytes in crashinfo_text
  std::string subsystem;   // only this subsystem's reports, when not empty
};

// Scans dir and dir/coredump. Returns false with a one-line message in *error when dir cannot
// be listed or a file in it cannot be read for a reason other than having vanished.
bool scan_dump_dir(const std::string& dir, const scan_options& options, dump_listing* listing,
                   std::string* error);

report_state state_of(const crash_report& report);
// "no coredump" for people; "no_coredump" as the JSON value.
const char* state_name(report_state state);
const char* state_key(report_state state);

// Bytes of both files of a report.
uint64_t report_bytes(const crash_report& report);

// The newest-first order of the listing: by the stamp, then the later modification time, then
// the stem.
bool newer_report(const crash_report& a, const crash_report& b);
