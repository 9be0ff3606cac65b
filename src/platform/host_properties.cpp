/*
 * Serves the property calls from plain files, one per key, in a directory named by an environment
 * variable. property_path turns the key into a path for all three calls; when it refuses, the
 * getters use the default and property_set fails. The directory is looked up on each call and no
 * value is cached, so a changed file shows at the next read.
 */
#include "platform/properties.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <android-base/file.h>
#include <android-base/unique_fd.h>

namespace {

constexpr const char* kPropertyDirVariable = "TREVANOLIX_PROPERTY_DIR";

// Keys are fixed constants of the daemon; refuse anything that could leave the directory.
bool property_path(const char* key, std::string* path) {
  const char* dir = getenv(kPropertyDirVariable);
  if (dir == nullptr || *dir == '\0' || key == nullptr || *key == '\0') return false;
  std::string k(key);
  if (k == "." || k == ".." || k.find('/') != std::string::npos) return false;
  *path = std::string(dir) + "/" + k;
  return true;
}

}  // namespace

int64_t property_get_int64(const char* key, int64_t default_value) {
  std::string path;
  if (!property_path(key, &path)) return default_value;
  std::string value;
  if (!android::base::ReadFileToString(path, &value)) return default_value;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (value.empty()) return default_value;

  // As libcutils: strtoimax in base 0, trailing characters ignored, no digits or
  // out of range gives the fallback.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the radix from the prefix: "0x10" gives 16, "010" gives 8, and "12abc" gives 12.
  intmax_t result = strtoimax(value.c_str(), &end, 0);
  if (end == value.c_str() || errno == ERANGE) {
    errno = 0;
    return default_value;
  }
  if (result < INT64_MIN || result > INT64_MAX) return default_value;
  return static_cast<int64_t>(result);
}

int property_get(const char* key, char* value, const char* default_value) {
  std::string path;
  std::string text;
  if (property_path(key, &path) && android::base::ReadFileToString(path, &text)) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
  } else {
    text.clear();
  }
  // An empty file counts as unset here, the same as a missing one.
  if (text.empty() && default_value != nullptr) text = default_value;
  // Cut to 91 bytes, so that with its NUL the copy fits the PROPERTY_VALUE_MAX bytes the caller
  // must provide.
  text = text.substr(0, PROPERTY_VALUE_MAX - 1);
  memcpy(value, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

int property_set(const char* key, const char* value) {
  std::string path;
  if (!property_path(key, &path) || value == nullptr) return -1;
  // Replace atomically so a reader never sees a half-written value.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  {
    // The enclosing block closes the descriptor before the rename below, and the process id in the
    // name keeps two writing processes off each other's temporary file.
    android::base::unique_fd fd(
        TEMP_FAILURE_RETRY(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)));
    if (fd.get() < 0) return -1;
    if (!android::base::WriteStringToFd(value, fd.get())) {
      (void)unlink(tmp.c_str());
      return -1;
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    (void)unlink(tmp.c_str());
    return -1;
  }
  return 0;
}
