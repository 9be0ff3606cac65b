// The Device table and the two descriptors of the event loop.
#pragma once

#include <string>
#include <unordered_map>

// Descriptor to node name in /dev (for example trvx_modem); the inotify descriptor maps
// to "/dev". A device descriptor is here exactly while it is in the epoll set.
extern std::unordered_map<int, std::string> device_paths;

extern int trvx_epoll_fd;
extern int trvx_inotify_fd;
