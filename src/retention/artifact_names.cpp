#include "retention/artifact_names.h"

#include <time.h>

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
