// The event loop: one epoll set over every crash device node plus an inotify watch on /dev.
#pragma once

#include <cstdint>
#include <string>

// Creates the epoll set and the inotify watch (fatal on failure) and registers the nodes
// already in /dev.
void setup_event_loop();

// Opens /dev/<name>, adds it to the epoll set and enters it in the Device table.
void register_device(const std::string& name);

// Acts on one inotify record naming an entry of /dev.
void handle_device_event(uint32_t mask, const std::string& name);

// Waits and dispatches until the loop ends; every way it ends is a failure.
void run_event_loop();
