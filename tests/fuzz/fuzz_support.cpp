/*
 * Gives each fuzz input a clean directory to write in and wraps the small file operations the
 * targets use. The directory is made once per process: its path goes into the startup settings for
 * the code under test and into a static string for the exit handler. From then on it is only
 * emptied between inputs, which costs less than making a new one. Setup failures end the process,
 * since an input run against a wrong directory would prove nothing.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <android-base/logging.h>

#include "daemon/config.h"

namespace {

// A function-local static, first built when make_fuzz_dump_dir assigns to it. That happens before
// the atexit call, so at exit remove_owned_dir runs before the string is destroyed.
std::string& owned_dir() {
  static std::string dir;
  return dir;
}

void remove_owned_dir() {
  std::error_code ignored;
  if (!owned_dir().empty()) std::filesystem::remove_all(owned_dir(), ignored);
}

void remove_entries(const std::string& dir, const std::string& keep = std::string()) {
  for (const std::string& name : list_dir(dir)) {
    if (name == keep) continue;
    const std::string path = dir + "/" + name;
    // unlink removes files and symbolic links without following them; it fails on a directory,
    // which then goes to remove_all.
    if (unlink(path.c_str()) != 0) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
}

}  // namespace

void make_fuzz_dump_dir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/trevanolix-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  owned_dir() = tmpl;
  atexit(remove_owned_dir);
  startup_settings().dump_dir = tmpl;
  reset_fuzz_dump_dir();
}

void reset_fuzz_dump_dir() {
  const std::string coredump = settings().dump_dir + "/coredump";
  remove_entries(coredump);
  // coredump/ is emptied above and kept here, so mkdir normally meets EEXIST; it creates the
  // directory on the first call or after an input removed it.
  remove_entries(settings().dump_dir, "coredump");
  if (mkdir(coredump.c_str(), 0755) != 0 && errno != EEXIST) {
    perror("mkdir coredump");
    abort();
  }
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return names;
  while (struct dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void silence_logging() {
  android::base::SetMinimumLogSeverity(android::base::VERBOSE);
  android::base::SetLogger([](android::base::LogId, android::base::LogSeverity, const char*,
                              const char*, unsigned int, const char*) {});
}

bool read_whole_file(const std::string& path, std::string* content) {
  content->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) content->append(buffer, static_cast<size_t>(n));
  close(fd);
  // The loop ends with 0 at end of file and -1 on a read error, so an error gives false with the
  // bytes read so far left in content.
  return n == 0;
}

void create_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    abort();
  }
  close(fd);
}
