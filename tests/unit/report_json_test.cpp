#include "report/report_json.h"

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

crash_report full_report() {
  crash_report r;
  r.stem = "modem_2024-03-05_14-07-09";
  r.reason = "Watchdog \"bite\"\n\x01";
  r.count_text = "4";
  r.has_count = true;
  r.valid = true;
  r.crashinfo = {true, false, 120, 1709647629, 0};
  r.coredump = {true, true, 4096, 1709647629, 0};
  r.truncated = true;
  r.kept_bytes = 4096;
  r.read_bytes = 8192;
  r.stopped = true;
  r.stopped_read = 8192;
  r.stopped_announced = 16384;
  return r;
}

crash_report bare_report() {
  crash_report r;
  r.stem = "adsp_2024-03-05_14-07-10";
  r.coredump = {true, false, 10, 1709647630, 0};
  return r;
}

// What jsoncpp writes for the same object: `indentation` as write_json sets it, or none.
std::string jsoncpp_text(const Json::Value& value, const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream text;
  writer->write(value, &text);
  return text.str();
}

Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// The hand-written objects of `list --json` read byte for byte as jsoncpp would write them
// inside a document at that depth, and as its compact writer for a JSON Lines line.
TEST(ReportJson, ObjectTextIsWhatJsoncppWritesAtEveryDepth) {
  for (const crash_report& report : {full_report(), bare_report()}) {
    SCOPED_TRACE(report.stem);
    for (const int depth : {0, 1, 2}) {
      SCOPED_TRACE("depth " + std::to_string(depth));
      std::string text;
      append_report_json(report, "/data/dumps", depth, &text);
      std::string expected;
      for (const char ch : jsoncpp_text(parsed(text), "  ")) {
        expected += ch;
        if (ch == '\n') expected.append(2 * static_cast<size_t>(depth), ' ');
      }
      EXPECT_EQ(text, expected);
    }
    std::string line;
    append_report_json(report, "/data/dumps", -1, &line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line, jsoncpp_text(parsed(line), ""));
  }
}

// The keys of schema version 2: a key may be added, none removed or renamed without raising
// kReportSchemaVersion (and this list).
TEST(ReportJson, ReportObjectKeepsTheKeysOfItsSchemaVersion) {
  ASSERT_EQ(kReportSchemaVersion, 2);
  const std::set<std::string> document_keys = {
      "capture_stopped", "coredump", "coredump_dropped", "coredump_kept", "crash_count",
      "crash_count_text", "crashinfo", "reason", "reason_cut", "state", "stem", "subsystem",
      "time"};
  std::string text;
  append_report_json(full_report(), "/data/dumps", 0, &text);
  const Json::Value object = parsed(text);
  for (const std::string& key : document_keys) EXPECT_TRUE(object.isMember(key)) << key;

  std::string line;
  append_report_json(full_report(), "/data/dumps", -1, &line);
  const Json::Value lined = parsed(line);
  for (const std::string& key : document_keys) EXPECT_TRUE(lined.isMember(key)) << key;
  EXPECT_EQ(lined["schema_version"].asInt(), kReportSchemaVersion);
  EXPECT_EQ(lined["dump_dir"].asString(), "/data/dumps");
}

}  // namespace
