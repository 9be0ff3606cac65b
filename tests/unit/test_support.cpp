/*
 * Gives the unit tests a log recorder, scratch directories and small file helpers. Log records
 * live in one process-wide list, so starting or clearing a capture empties it for every holder.
 */
#include "test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <android-base/file.h>

namespace {

std::vector<LogRecord>& captured() {
  static std::vector<LogRecord> records;
  return records;
}

}  // namespace

int directory_opens = 0;

LogCapture::LogCapture() {
  captured().clear();
  // Lowered so that no message is filtered out by severity before it reaches the recorder.
  android::base::SetMinimumLogSeverity(android::base::VERBOSE);
  android::base::SetLogger([](android::base::LogId, android::base::LogSeverity severity,
                              const char*, const char*, unsigned int, const char* message) {
    captured().push_back({severity, message});
  });
}

// Restores fixed defaults, not the previous logger, so an outer capture would stop recording here.
LogCapture::~LogCapture() {
  android::base::SetLogger(android::base::StderrLogger);
  android::base::SetMinimumLogSeverity(android::base::INFO);
}

const std::vector<LogRecord>& LogCapture::records() const { return captured(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : captured()) out.push_back(r.message);
  return out;
}

void LogCapture::clear() { captured().clear(); }

ScratchDir::ScratchDir() {
  const char* base = getenv("TEST_TMPDIR");
  // mkdtemp replaces the six X characters in place, hence a mutable string.
  std::string tmpl = std::string(base ? base : "/tmp") + "/trevanolix-unit-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) abort();
  path_ = made;
}

ScratchDir::~ScratchDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
  if (!android::base::WriteStringToFile(content, path)) abort();
}

std::string read_file(const std::string& path) {
  std::string content;
  (void)android::base::ReadFileToString(path, &content);
  return content;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}
