// Back-off for a crash device that fails every read: after ten failed header reads in a row
// its descriptor leaves the epoll set for a while (1 s, doubling up to 60 s while the
// failures go on), so a broken driver cannot flood the log or hold a core. The same timer
// tries again a node that could not be opened or watched, on the same 1 s to 60 s steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "capture/crash_capture.h"

inline constexpr int kFailuresBeforeSuspension = kStallFailures;
inline constexpr int kFirstSuspensionMs = 1000;
inline constexpr int kLongestSuspensionMs = 60000;

// The back-off state of one descriptor, held in its Device table entry.
struct node_backoff {
  int failures = 0;  // failed header reads in a row
  int next_delay_ms = kFirstSuspensionMs;
  bool suspended = false;    // out of the epoll set until resume_at_ms
  int64_t resume_at_ms = 0;  // CLOCK_MONOTONIC
  int resume_retry_ms = 0;   // 0, or the wait after the next resume that fails again
};

struct device_entry;

// Creates the one timer that resumes suspended descriptors and adds it to the epoll set. It
// is armed only while a descriptor is suspended.
void setup_backoff();

// The timer's descriptor, -1 when it could not be created.
int backoff_timer_fd();

// Counts what one capture on fd told and suspends fd when its failures reach ten.
void backoff_after_capture(int fd, device_entry* entry, const capture_stats& stats);

// The timer fired: resumes every descriptor whose time has come, hands every node whose
// retry is due to reopen, and re-arms the timer.
void resume_due_devices(const std::function<void(const std::string&)>& reopen);

// The node could not be opened or watched: it is tried again after 1 s, then 2 s, 4 s and so
// on up to 60 s. A node already waiting keeps its schedule, and one already watched under
// another descriptor is not tried again; without the timer nothing is kept.
void retry_registration_later(const std::string& name);

// Whether the node waits for a retry: its first failure has been logged already.
bool registration_retry_pending(const std::string& name);

// The node was watched, or is gone: it is not tried again.
void forget_registration_retry(const std::string& name);

// Arms the timer for the earliest resume in the Device table, or disarms it: called after a
// suspended entry has left the table.
void rearm_backoff_timer();
