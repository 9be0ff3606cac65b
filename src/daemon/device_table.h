// The Device table and the two descriptors of the event loop.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <android-base/unique_fd.h>

#include "daemon/node_backoff.h"

// One watched descriptor: the table owns it, so erasing the entry closes it.
struct device_entry {
  android::base::unique_fd fd;  // empty for the inotify descriptor, which is never closed
  std::string name;             // node name in /dev (trvx_modem), or "/dev" for inotify
  node_backoff backoff;
};

// Descriptor to its entry. A device descriptor is here exactly while it is open: in the
// epoll set, or set aside by the back-off (backoff.suspended) until it is resumed.
extern std::unordered_map<int, device_entry> device_paths;

extern int trvx_epoll_fd;
extern int trvx_inotify_fd;
