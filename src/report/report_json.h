// The JSON documents of `list --json` and `summary --json` (schema in README.md, "Reading the
// reports"). Fields are only ever added; a change of meaning raises kReportSchemaVersion.
#pragma once

#include <stdio.h>

#include <json/json.h>

#include "report/report_scan.h"
#include "report/report_summary.h"

inline constexpr int kReportSchemaVersion = 1;

Json::Value report_json(const crash_report& report);
Json::Value list_json(const std::string& dir, const dump_listing& listing);
Json::Value summary_json(const std::string& dir, const dump_summary& summary);

// Indented, UTF-8 as it is, one line feed at the end. False when it could not be written.
bool write_json(const Json::Value& document, FILE* out);
