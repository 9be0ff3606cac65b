/*
 * Builds the names and paths of the artifact files and takes them apart again. A stem, the
 * subsystem followed by a time stamp of fixed length, ties a report's crashinfo file in dump_dir
 * to its coredump in the subdirectory. The parsers find the stamp by counting from the end, so
 * format_time_stamp and kTimeStampLength have to agree. Paths are put together from settings() on
 * each call.
 */
#include "retention/artifact_names.h"

#include <time.h>

#include "platform/settings.h"
#include "platform/driver.h"

std::string subsystem_name(const std::string& node_name) {
  // A name shorter than the prefix gives an empty subsystem, where substr would throw. The prefix
  // itself is not compared.
  if (node_name.size() < kDeviceNamePrefixLength) return std::string();
  return node_name.substr(kDeviceNamePrefixLength);
}

std::string format_time_stamp(int64_t t) {
  time_t seconds = static_cast<time_t>(t);
  struct tm local = {};
  // A time that cannot be converted still gets a stamp of the full length.
  if (localtime_r(&seconds, &local) == nullptr) local = {};
  char text[64];
  // The zeroed fallback prints as "_1900-01-00_00-00-00", which still has the 20 characters the
  // parsers count on.
  size_t length = strftime(text, sizeof(text), "_%Y-%m-%d_%H-%M-%S", &local);
  return std::string(text, length);
}

std::string artifact_stem(const std::string& subsystem, const std::string& time_stamp) {
  return subsystem + time_stamp;
}

std::string coredump_dir() {
  return settings().dump_dir + "/" + kCoredumpSubdir;
}

std::string coredump_path(const std::string& stem) {
  return coredump_dir() + "/" + kCoredumpPrefix + stem + kCoredumpExtension;
}

std::string compressed_coredump_path(const std::string& stem) {
  return coredump_dir() + "/" + kCoredumpPrefix + stem + kCompressedCoredumpExtension;
}

std::string crashinfo_file_name(const std::string& stem) {
  return kCrashinfoPrefix + stem + ".txt";
}

std::string crashinfo_path(const std::string& stem) {
  return settings().dump_dir + "/" + crashinfo_file_name(stem);
}

namespace {

// The shortest stem: one subsystem character and the stamp.
constexpr size_t kMinStemLength = 1 + kTimeStampLength;

bool ends_with(const std::string& text, const std::string& end) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The stamp begins with an underscore at a fixed distance from the end, so underscores inside
// a subsystem name do no harm.
bool stem_is_valid(const std::string& stem) {
  // In "my_sub_2024-03-05_14-07-09" the size is 26, and index 26 - 20 = 6 is the stamp's
  // underscore. The digits are not checked.
  return stem.size() >= kMinStemLength && stem[stem.size() - kTimeStampLength] == '_';
}

}  // namespace

bool parse_crashinfo_file_name(const std::string& file_name, std::string* stem,
                               std::string* subsystem) {
  // The prefix and the extension are dropped without being compared.
  if (file_name.size() < kCrashinfoPrefixLength + kMinStemLength + 4) return false;
  std::string s = file_name.substr(kCrashinfoPrefixLength, file_name.size() - kCrashinfoPrefixLength - 4);
  if (!stem_is_valid(s)) return false;
  // The subsystem has to be copied out before s is moved into stem. Either output may be null, and
  // neither is written when parsing fails.
  if (subsystem != nullptr) *subsystem = s.substr(0, s.size() - kTimeStampLength);
  if (stem != nullptr) *stem = std::move(s);
  return true;
}

bool parse_coredump_file_name(const std::string& file_name, std::string* stem, bool* compressed) {
  const std::string prefix = kCoredumpPrefix;
  if (file_name.compare(0, prefix.size(), prefix) != 0) return false;
  bool zst = ends_with(file_name, kCompressedCoredumpExtension);
  const std::string extension = zst ? kCompressedCoredumpExtension : kCoredumpExtension;
  if (!zst && !ends_with(file_name, extension)) return false;
  // In a short name the prefix and the extension could overlap and both tests still pass; the
  // length below would then wrap.
  if (file_name.size() < prefix.size() + extension.size()) return false;
  std::string s = file_name.substr(prefix.size(), file_name.size() - prefix.size() - extension.size());
  if (!stem_is_valid(s)) return false;
  if (stem != nullptr) *stem = std::move(s);
  if (compressed != nullptr) *compressed = zst;
  return true;
}
