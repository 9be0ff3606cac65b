#include "retention/artifact_names.h"

#include <time.h>

#include <utility>

#include "platform/settings.h"
#include "platform/driver.h"

std::string subsystem_name(const std::string& node_name) {
  if (node_name.size() < kDeviceNamePrefixLength) return std::string();
  return node_name.substr(kDeviceNamePrefixLength);
}

std::string format_time_stamp(int64_t t) {
  time_t seconds = static_cast<time_t>(t);
  struct tm local = {};
  // A time that cannot be converted still gets a stamp of the full length.
  if (localtime_r(&seconds, &local) == nullptr) local = {};
  char text[64];
  size_t length = strftime(text, sizeof(text), "_%Y-%m-%d_%H-%M-%S", &local);
  return std::string(text, length);
}

std::string artifact_stem(const std::string& subsystem, const std::string& time_stamp) {
  return subsystem + time_stamp;
}

std::string coredump_dir() {
  return dump_dir + "/" + kCoredumpSubdir;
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
  return dump_dir + "/" + crashinfo_file_name(stem);
}

bool split_artifact_stem(const std::string& stem, std::string* subsystem) {
  if (stem.size() < kTimeStampLength + 1) return false;
  const size_t split = stem.size() - kTimeStampLength;
  if (stem[split] != '_') return false;
  *subsystem = stem.substr(0, split);
  return true;
}

bool parse_crashinfo_name(const std::string& file_name, crashinfo_name* parsed) {
  constexpr size_t kExtensionLength = 4;
  if (file_name.size() < kCrashinfoPrefixLength + kExtensionLength) return false;
  std::string stem = file_name.substr(kCrashinfoPrefixLength,
                                      file_name.size() - kCrashinfoPrefixLength - kExtensionLength);
  if (!split_artifact_stem(stem, &parsed->subsystem)) return false;
  parsed->stem = std::move(stem);
  return true;
}

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool parse_coredump_name(const std::string& file_name, coredump_name* parsed) {
  constexpr size_t kPrefixLength = sizeof(kCoredumpPrefix) - 1;
  if (file_name.compare(0, kPrefixLength, kCoredumpPrefix) != 0) return false;
  size_t extension_length;
  bool compressed;
  if (ends_with(file_name, kCompressedCoredumpExtension)) {
    extension_length = sizeof(kCompressedCoredumpExtension) - 1;
    compressed = true;
  } else if (ends_with(file_name, kCoredumpExtension)) {
    extension_length = sizeof(kCoredumpExtension) - 1;
    compressed = false;
  } else {
    return false;
  }
  if (file_name.size() < kPrefixLength + extension_length) return false;
  std::string stem =
      file_name.substr(kPrefixLength, file_name.size() - kPrefixLength - extension_length);
  if (!split_artifact_stem(stem, &parsed->subsystem)) return false;
  parsed->stem = std::move(stem);
  parsed->compressed = compressed;
  return true;
}
