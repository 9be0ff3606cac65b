// The JSON of `list --json`, `list --json-lines` and `summary --json` (schema in
// docs/report-tool.md, "JSON"). A key may be added; removing, renaming or changing the meaning
// of one raises kReportSchemaVersion (report_json_test holds the keys of version 2). The
// schema tells consumers to accept keys and states they do not know.
#pragma once

#include <stdio.h>

#include <string>

#include <json/json.h>

#include "report/crashinfo_parser.h"
#include "report/report_record.h"
#include "report/report_summary.h"

inline constexpr int kReportSchemaVersion = 2;

// Text as a JSON string: valid UTF-8 (U+FFFD for a stray byte), quoted and escaped.
std::string json_string(const std::string& text);

// Appends one report of dir as a JSON object, byte for byte as write_json's jsoncpp writer puts
// it at that depth of a document (two blanks a level; report_json_test compares the two); a
// negative depth writes it on one line, as jsoncpp's compact writer would, with
// schema_version and dump_dir added: a line of `list --json-lines`, without its line feed.
void append_report_json(const crash_report& report, const std::string& dir, int depth,
                        std::string* out);

// The object of one directory's summary: dump_dir, subsystems, totals, file_system, space_guard.
Json::Value summary_json(const std::string& dir, const dump_summary& summary);
// subsystems and totals alone, for the whole of several directories.
Json::Value summary_totals_json(const dump_summary& summary);

// Indented, UTF-8 as it is, one line feed at the end. False when it could not be written.
bool write_json(const Json::Value& document, FILE* out);
