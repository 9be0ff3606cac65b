/*
 * Derives what the tool shows about a report from the fields of its record: one state, the
 * subsystem, paths, sizes and the file modified last. The functions change nothing and touch no
 * file; paths are only built as text. report_subsystem relies on the stem ending in a full stamp.
 */
#include "report/report_record.h"

#include "retention/artifact_names.h"

// The first match wins, so the order of the tests is the rule: a report both stopped and truncated
// counts as stopped.
report_state state_of(const crash_report& report) {
  if (!report.crashinfo.present) return report_state::no_crashinfo;
  if (!report.valid) return report_state::damaged;
  // A dropped body leaves no coredump by design; a missing one is otherwise the news.
  if (report.dropped) return report_state::dropped;
  if (!report.coredump.present) return report_state::no_coredump;
  if (report.stopped) return report_state::stopped;
  if (report.truncated || report.coredump_short) return report_state::truncated;
  return report_state::complete;
}

namespace {

// Each state's text for people and its key in the JSON documents, in the enum's order.
struct state_words {
  const char* name;
  const char* key;
};
constexpr state_words kStateWords[] = {
    {"complete", "complete"},         {"truncated", "truncated"},     {"stopped", "stopped"},
    {"dropped", "dropped"},           {"no coredump", "no_coredump"}, {"no crashinfo", "no_crashinfo"},
    {"damaged", "damaged"},
};
// Checks the number of rows only; a new state needs its row at the enum's own position, since the
// lookups index by value.
static_assert(sizeof(kStateWords) / sizeof(kStateWords[0]) == kReportStates,
              "one entry per report state");

}  // namespace

const char* state_name(report_state state) {
  return kStateWords[static_cast<size_t>(state)].name;
}

const char* state_key(report_state state) {
  return kStateWords[static_cast<size_t>(state)].key;
}

std::string report_subsystem(const crash_report& report) {
  return report.stem.substr(0, report.stem.size() - kTimeStampLength);
}

std::string crashinfo_path_of(const std::string& dir, const crash_report& report) {
  // The extension array has no terminator, hence the explicit length. By default it holds four
  // zero bytes, which would end up in the path, so call this for a report that has a crashinfo
  // file.
  return dir + "/" + kCrashinfoPrefix + report.stem +
         std::string(report.crashinfo_extension, sizeof(report.crashinfo_extension));
}

std::string coredump_path_of(const std::string& dir, const crash_report& report) {
  return dir + "/" + kCoredumpSubdir + "/" + kCoredumpPrefix + report.stem +
         (report.coredump.compressed ? kCompressedCoredumpExtension : kCoredumpExtension);
}

uint64_t report_bytes(const crash_report& report) {
  return (report.crashinfo.present ? report.crashinfo.size : 0) +
         (report.coredump.present ? report.coredump.size : 0);
}

bool later(const artifact_file& a, const artifact_file& b) {
  if (a.mtime_sec != b.mtime_sec) return a.mtime_sec > b.mtime_sec;
  return a.mtime_nsec > b.mtime_nsec;
}

const artifact_file& latest_file(const crash_report& report) {
  // A tie goes to the crashinfo file, as later is strict. With neither file present this gives the
  // coredump entry. The reference points into report, which must outlive it.
  return !report.crashinfo.present ||
                 (report.coredump.present && later(report.coredump, report.crashinfo))
             ? report.coredump
             : report.crashinfo;
}
