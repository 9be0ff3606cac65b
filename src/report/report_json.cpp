#include "report/report_json.h"

#include <memory>
#include <sstream>

#include "report/text_format.h"

namespace {

Json::Value file_json(const artifact_file& file, bool coredump) {
  if (!file.present) return Json::Value(Json::nullValue);
  Json::Value v(Json::objectValue);
  v["path"] = valid_utf8(file.path);
  v["size"] = Json::Value(static_cast<Json::UInt64>(file.size));
  v["mtime"] = Json::Value(static_cast<Json::Int64>(file.mtime_sec));
  if (coredump) v["compressed"] = file.compressed;
  return v;
}

Json::Value states_json(const state_counts& states) {
  Json::Value v(Json::objectValue);
  for (report_state s : {report_state::complete, report_state::truncated, report_state::no_coredump,
                         report_state::no_crashinfo, report_state::damaged}) {
    v[state_key(s)] = Json::Value(static_cast<Json::UInt64>(states.of(s)));
  }
  return v;
}

Json::Value stamp_or_null(const std::string& stamp) {
  return stamp.empty() ? Json::Value(Json::nullValue) : Json::Value(stamp_iso_time(stamp));
}

}  // namespace

Json::Value report_json(const crash_report& report) {
  Json::Value v(Json::objectValue);
  v["stem"] = valid_utf8(report.stem);
  v["subsystem"] = valid_utf8(report.subsystem);
  v["time"] = valid_utf8(stamp_iso_time(stem_stamp(report.stem)));
  v["state"] = state_key(state_of(report));
  const crashinfo_content& c = report.content;
  const bool readable = report.crashinfo.present && c.valid;
  v["reason"] = readable ? Json::Value(valid_utf8(c.reason)) : Json::Value(Json::nullValue);
  uint64_t count = 0;
  v["crash_count"] = readable && c.has_count && crash_count_number(c.count_text, &count)
                         ? Json::Value(static_cast<Json::UInt64>(count))
                         : Json::Value(Json::nullValue);
  v["crash_count_text"] = readable && c.has_count ? Json::Value(valid_utf8(c.count_text))
                                                  : Json::Value(Json::nullValue);
  if (readable && c.truncated) {
    Json::Value kept(Json::objectValue);
    kept["kept"] = Json::Value(static_cast<Json::UInt64>(c.kept_bytes));
    kept["read"] = Json::Value(static_cast<Json::UInt64>(c.read_bytes));
    v["coredump_kept"] = kept;
  } else {
    v["coredump_kept"] = Json::Value(Json::nullValue);
  }
  v["crashinfo"] = file_json(report.crashinfo, false);
  v["coredump"] = file_json(report.coredump, true);
  return v;
}

Json::Value list_json(const std::string& dir, const dump_listing& listing) {
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = kReportSchemaVersion;
  doc["dump_dir"] = valid_utf8(dir);
  Json::Value& reports = doc["reports"] = Json::Value(Json::arrayValue);
  for (const crash_report& report : listing.reports) reports.append(report_json(report));
  return doc;
}

Json::Value summary_json(const std::string& dir, const dump_summary& summary) {
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = kReportSchemaVersion;
  doc["dump_dir"] = valid_utf8(dir);
  Json::Value& subsystems = doc["subsystems"] = Json::Value(Json::arrayValue);
  for (const subsystem_summary& s : summary.subsystems) {
    Json::Value v(Json::objectValue);
    v["name"] = valid_utf8(s.name);
    v["reports"] = Json::Value(static_cast<Json::UInt64>(s.reports));
    v["oldest"] = stamp_or_null(s.oldest_stamp);
    v["newest"] = stamp_or_null(s.newest_stamp);
    v["bytes"] = Json::Value(static_cast<Json::UInt64>(s.bytes));
    v["states"] = states_json(s.states);
    Json::Value& reasons = v["reasons"] = Json::Value(Json::arrayValue);
    for (const reason_count& r : s.reasons) {
      Json::Value reason(Json::objectValue);
      reason["reason"] = valid_utf8(r.reason);
      reason["count"] = Json::Value(static_cast<Json::UInt64>(r.count));
      reasons.append(reason);
    }
    subsystems.append(v);
  }
  Json::Value totals(Json::objectValue);
  totals["reports"] = Json::Value(static_cast<Json::UInt64>(summary.reports));
  totals["bytes"] = Json::Value(static_cast<Json::UInt64>(summary.bytes));
  totals["states"] = states_json(summary.states);
  totals["orphans"] = Json::Value(static_cast<Json::UInt64>(summary.orphans));
  totals["orphan_bytes"] = Json::Value(static_cast<Json::UInt64>(summary.orphan_bytes));
  totals["other_entries"] = Json::Value(static_cast<Json::UInt64>(summary.other_entries));
  totals["other_bytes"] = Json::Value(static_cast<Json::UInt64>(summary.other_bytes));
  totals["dump_dir_bytes"] = Json::Value(static_cast<Json::UInt64>(summary.dump_dir_bytes));
  doc["totals"] = totals;
  if (summary.file_system.known) {
    Json::Value fs(Json::objectValue);
    fs["size"] = Json::Value(static_cast<Json::UInt64>(summary.file_system.size));
    fs["used"] = Json::Value(static_cast<Json::UInt64>(summary.file_system.used));
    fs["available"] = Json::Value(static_cast<Json::UInt64>(summary.file_system.available));
    doc["file_system"] = fs;
  } else {
    doc["file_system"] = Json::Value(Json::nullValue);
  }
  Json::Value guard(Json::objectValue);
  const auto limit = [](uint64_t bytes) {
    return bytes == 0 ? Json::Value(Json::nullValue)
                      : Json::Value(static_cast<Json::UInt64>(bytes));
  };
  guard["max_use_bytes"] = limit(summary.guard.max_use_bytes);
  guard["keep_free_bytes"] = limit(summary.guard.keep_free_bytes);
  doc["space_guard"] = guard;
  return doc;
}

bool write_json(const Json::Value& document, FILE* out) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  // Into memory first: the standard streams synchronised with stdio are slow per write.
  std::ostringstream text;
  writer->write(document, &text);
  text << '\n';
  const std::string bytes = text.str();
  return fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && fflush(out) == 0;
}
