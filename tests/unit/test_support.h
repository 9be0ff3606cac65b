// Shared pieces of the unit tests: captured log records and a scratch directory.
#pragma once

#include <string>
#include <vector>

#include <android-base/logging.h>
#include <gtest/gtest.h>

struct LogRecord {
  android::base::LogSeverity severity;
  std::string message;
};

// Collects every record of the test, all severities, instead of printing them.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const std::vector<LogRecord>& records() const;
  // The messages alone, in order.
  std::vector<std::string> messages() const;
  void clear();
};

// A fresh directory under the test temp dir, removed afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes content to path (creating or truncating it).
void write_file(const std::string& path, const std::string& content);
// The whole content of path; empty when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Directories opened through open() or openat() by the unit test binary so far: its
// --wrap=open and --wrap=openat (crash_capture_test.cpp) count them.
extern int directory_opens;
