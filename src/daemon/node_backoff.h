// Back-off for a crash device that fails every read: after ten failed header reads in a row
// its descriptor leaves the epoll set for a while (1 s, doubling up to 60 s while the
// failures go on), so a broken driver cannot flood the log or hold a core.
#pragma once

#include <cstdint>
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
};

struct device_entry;

// Creates the one timer that resumes suspended descriptors and adds it to the epoll set. It
// is armed only while a descriptor is suspended.
void setup_backoff();

// The timer's descriptor, -1 when it could not be created.
int backoff_timer_fd();

// Counts what one capture on fd told and suspends fd when its failures reach ten.
void backoff_after_capture(int fd, device_entry* entry, const capture_stats& stats);

// The timer fired: resumes every descriptor whose time has come and re-arms the timer.
void resume_due_devices();

// Arms the timer for the earliest resume in the Device table, or disarms it: called after a
// suspended entry has left the table.
void rearm_backoff_timer();
