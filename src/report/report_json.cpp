/*
 * Writes reports and summaries as JSON in two ways. append_report_json assembles a report's text
 * by hand through file_json, pair_json and object_text, while summary_json and summary_totals_json
 * build jsoncpp values that write_json prints. Both ways find and escape the same control
 * characters with raw_control_at and append_escape. The hand-written way needs its members added
 * in alphabetical order, since object_text does not sort them.
 */
#include "report/report_json.h"

#include <string.h>

#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "report/text_format.h"

namespace {

// Members of an object in the order written (alphabetical, as jsoncpp writes them); each
// value is JSON text already.
using json_members = std::vector<std::pair<const char*, std::string>>;

constexpr const char kNull[] = "null";

std::string number(uint64_t value) { return std::to_string(value); }
std::string number(int64_t value) { return std::to_string(value); }

// The object as write_json's jsoncpp writer puts it at depth (its members one level deeper, a
// nested object on a line of its own), or on one line when depth is negative; the unit test
// compares it with jsoncpp's own text.
std::string object_text(const json_members& members, int depth) {
  if (members.empty()) return "{}";
  std::string out = "{";
  // At depth 0 members are indented by 2 blanks and the closing brace by none; at depth 1 it is 4
  // and 2. For a negative depth the size_t cast is not evaluated, so it cannot wrap to a huge
  // length.
  const std::string indent = depth < 0 ? "" : std::string(2 * static_cast<size_t>(depth) + 2, ' ');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    if (depth >= 0) {
      out += '\n';
      out += indent;
    }
    out += '"';
    out += key;
    out += depth < 0 ? "\":" : "\" : ";
    // Values are JSON text already, so a leading '{' can only be an object: a string would begin
    // with its quote. An empty object stays on its key's line.
    if (depth >= 0 && !value.empty() && value[0] == '{' && value != "{}") {
      out += '\n';
      out += indent;
    }
    out += value;
  }
  if (depth >= 0) {
    out += '\n';
    out.append(2 * static_cast<size_t>(depth), ' ');
  }
  out += '}';
  return out;
}

std::string file_json(const std::string& path, const artifact_file& file, bool coredump,
                      int depth) {
  // An absent file is null, which sets it apart from a present file of size 0. The "compressed"
  // member is written for a coredump only.
  if (!file.present) return kNull;
  json_members m;
  if (coredump) m.emplace_back("compressed", file.compressed ? "true" : "false");
  m.emplace_back("mtime", number(file.mtime_sec));
  m.emplace_back("path", json_string(path));
  m.emplace_back("size", number(file.size));
  return object_text(m, depth);
}

std::string pair_json(const char* first_key, uint64_t first, const char* second_key,
                      uint64_t second, int depth) {
  // Keys in alphabetical order.
  json_members m;
  // For "read" and "announced" the else branch runs and puts "announced" first.
  if (strcmp(first_key, second_key) < 0) {
    m.emplace_back(first_key, number(first));
    m.emplace_back(second_key, number(second));
  } else {
    m.emplace_back(second_key, number(second));
    m.emplace_back(first_key, number(first));
  }
  return object_text(m, depth);
}

Json::Value states_json(const state_counts& states) {
  Json::Value v(Json::objectValue);
  // Each state gets its key, even with a count of 0, so the set of keys does not depend on the
  // reports found.
  for (size_t i = 0; i < kReportStates; ++i) {
    const auto s = static_cast<report_state>(i);
    v[state_key(s)] = Json::Value(static_cast<Json::UInt64>(states.of(s)));
  }
  return v;
}

Json::Value stamp_or_null(const std::string& stamp) {
  return stamp.empty() ? Json::Value(Json::nullValue) : Json::Value(stamp_iso_time(stamp));
}

constexpr char kHex[] = "0123456789abcdef";

// The length of a C1 control (U+0080..U+009F) or a bidirectional control (U+202A..U+202E,
// U+2066..U+2069) at utf8[at], or 0: valid JSON as they are, but raw on a terminal through cat
// or jq, so they are written as \u escapes, which read back as the same string.
size_t raw_control_at(const std::string& utf8, size_t at, uint32_t* code) {
  // Past the end this gives 0, which lies in none of the ranges tested below. A sequence cut short
  // by the end of the text is therefore no match.
  const auto byte = [&](size_t i) {
    return at + i < utf8.size() ? static_cast<unsigned char>(utf8[at + i]) : 0;
  };
  // With the lead byte C2 the second byte equals the code point: C2 85 is U+0085.
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    *code = byte(1);
    return 2;
  }
  // E2 80 AE gives 0x2000 + 0 + 0x2E, U+202E; E2 81 A6 gives 0x2000 + 0x40 + 0x26, U+2066.
  if (byte(0) == 0xE2 && ((byte(1) == 0x80 && byte(2) >= 0xAA && byte(2) <= 0xAE) ||
                          (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9))) {
    *code = 0x2000u + ((byte(1) & 0x3Fu) << 6) + (byte(2) & 0x3Fu);
    return 3;
  }
  return 0;
}

void append_escape(uint32_t code, std::string* out) {
  *out += "\\u";
  // Four hex digits, the highest first: 0x202E is written as 2, 0, 2, e. A code above 0xFFFF would
  // lose its upper bits; the callers here pass none.
  for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(code >> shift) & 0xF];
}

// jsoncpp's text with those controls escaped: they occur only inside its strings.
std::string escape_raw_controls(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  // Moving on by single bytes cannot start a match inside another character, because C2 and E2 are
  // lead bytes in UTF-8 and never continuation bytes.
  for (size_t at = 0; at < json.size();) {
    uint32_t code = 0;
    if (const size_t length = raw_control_at(json, at, &code); length != 0) {
      append_escape(code, &out);
      at += length;
    } else {
      out += json[at++];
    }
  }
  return out;
}

}  // namespace

std::string json_string(const std::string& text) {
  const std::string utf8 = valid_utf8(text);
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (size_t at = 0; at < utf8.size(); ++at) {
    const char ch = utf8[at];
    // Unsigned, because where char is signed the bytes from 0x80 up would be negative, pass the c
    // < 0x20 test and be escaped one by one.
    const auto c = static_cast<unsigned char>(ch);
    uint32_t code = 0;
    if (const size_t length = raw_control_at(utf8, at, &code); length != 0) {
      append_escape(code, &out);
      // One less than the length, as the loop's own ++at steps over the last byte.
      at += length - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          append_escape(c, &out);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void append_report_json(const crash_report& report, const std::string& dir, int depth,
                        std::string* out) {
  const bool line = depth < 0;
  // On one line the nested objects get -1 as well, so they add no line feeds; otherwise they sit
  // one level below the report.
  const int inner = line ? -1 : depth + 1;
  // Guards the members read from the crashinfo's content: without a present and valid file they
  // are null, except reason_cut, which is then false. The file objects and the stem are written
  // either way.
  const bool readable = report.crashinfo.present && report.valid;
  json_members m;
  m.emplace_back("capture_stopped", readable && report.stopped
                                        ? pair_json("read", report.stopped_read, "announced",
                                                    report.stopped_announced, inner)
                                        : kNull);
  m.emplace_back("coredump", file_json(coredump_path_of(dir, report), report.coredump, true, inner));
  m.emplace_back("coredump_dropped",
                 readable && report.dropped ? json_string(report.dropped_cause) : kNull);
  m.emplace_back("coredump_kept", readable && report.truncated
                                      ? pair_json("kept", report.kept_bytes, "read",
                                                  report.read_bytes, inner)
                                      : kNull);
  uint64_t count = 0;
  // The && and ?: make crash_count_number fill count before number(count) reads it. A text it
  // rejects gives null here, while crash_count_text still carries the text.
  m.emplace_back("crash_count", readable && report.has_count &&
                                        crash_count_number(report.count_text, &count)
                                    ? number(count)
                                    : kNull);
  m.emplace_back("crash_count_text",
                 readable && report.has_count ? json_string(report.count_text) : kNull);
  m.emplace_back("crashinfo",
                 file_json(crashinfo_path_of(dir, report), report.crashinfo, false, inner));
  // The two members added for a line stand at their alphabetical places, so they cannot be moved
  // together to the end.
  if (line) m.emplace_back("dump_dir", json_string(dir));
  m.emplace_back("reason", readable ? json_string(report.reason) : kNull);
  m.emplace_back("reason_cut", readable && report.reason_cut ? "true" : "false");
  if (line) m.emplace_back("schema_version", std::to_string(kReportSchemaVersion));
  m.emplace_back("state", json_string(state_key(state_of(report))));
  m.emplace_back("stem", json_string(report.stem));
  m.emplace_back("subsystem", json_string(report_subsystem(report)));
  m.emplace_back("time", json_string(stamp_iso_time(stem_stamp(report.stem))));
  *out += object_text(m, depth);
}

Json::Value summary_totals_json(const dump_summary& summary) {
  Json::Value doc(Json::objectValue);
  // Made an array at once, so that a summary without subsystems prints [] and not null. The
  // reference points into doc and is filled in place.
  Json::Value& subsystems = doc["subsystems"] = Json::Value(Json::arrayValue);
  for (const subsystem_summary& s : summary.subsystems) {
    Json::Value v(Json::objectValue);
    v["name"] = valid_utf8(s.name);
    v["reports"] = Json::Value(static_cast<Json::UInt64>(s.reports));
    v["oldest"] = stamp_or_null(s.oldest_stamp);
    v["newest"] = stamp_or_null(s.newest_stamp);
    v["bytes"] = Json::Value(static_cast<Json::UInt64>(s.bytes));
    v["states"] = states_json(s.states);
    // This reference points into v, so the reasons must be complete before v is appended below,
    // which copies it.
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
  return doc;
}

Json::Value summary_json(const std::string& dir, const dump_summary& summary) {
  Json::Value doc = summary_totals_json(summary);
  doc["dump_dir"] = valid_utf8(dir);
  // Unknown sizes become a null file_system, so a reader does not take them for a file system of 0
  // bytes.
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
  // A limit of 0 is written as null, so a reader cannot take it for a limit of no bytes at all.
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
  const std::string bytes = escape_raw_controls(text.str());
  // fwrite may do no more than fill the stream's buffer, so an error such as a full disk can first
  // show in fflush; both have to succeed.
  return fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && fflush(out) == 0;
}
