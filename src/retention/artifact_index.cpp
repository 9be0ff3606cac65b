#include "retention/artifact_index.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include <android-base/logging.h>

#include "platform/settings.h"
#include "retention/artifact_names.h"
#include "retention/artifact_removal.h"

std::unordered_map<std::string, trvx_track_heap> artifact_index;

void register_artifacts(const std::string& file_name, int64_t time) {
  std::string stem;
  std::string subsystem;
  if (!parse_crashinfo_file_name(file_name, &stem, &subsystem)) return;
  LOG(VERBOSE) << "register_artifacts: " << file_name << " subsystem: " << subsystem;

  trvx_track_heap& heap = artifact_index[subsystem];
  heap.push(trvx_track{stem, time});
  if (heap.size() > max_count) {
    const trvx_track oldest = heap.top();  // a copy: pop() frees what top() refers to
    heap.pop();
    remove_artifacts(oldest.stem);
  }
}

void scan_artifacts() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dump_dir.c_str()), closedir);
  if (!dir) {
    int error = errno;
    LOG(ERROR) << "could not open path: " << dump_dir << " to scan for files. errno:" << error;
    return;
  }
  while (struct dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, kCrashinfoPrefixLength, kCrashinfoPrefix) != 0) continue;
    // The entry's own time, whatever it is: a symlink is not followed.
    struct stat st;
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    register_artifacts(name, static_cast<int64_t>(st.st_mtim.tv_sec));
  }
}
