// An orderly stop without a signal handler. SIGTERM and SIGINT stay blocked while a report is
// captured, so a stop that arrives meanwhile waits, pending, until the report is done and
// then takes its default action. The capture watches for it and ends its copy early once the
// stop has been pending for kStopGraceMs.
#pragma once

#include <cstdint>

inline constexpr int64_t kStopGraceMs = 2000;

// Once at start-up: the stop signals are those of SIGTERM and SIGINT that the process did not
// inherit blocked; a signalfd over them lets a wait see a stop arrive.
void setup_stop_signals();

// Blocks the stop signals for one report.
void hold_stop_signals();

// Restores the signal mask: a stop that arrived meanwhile ends the process here.
void release_stop_signals();

// A descriptor that polls readable while a stop is pending and not yet seen by
// stop_grace_left_ms(); -1 once seen, or when there is none.
int stop_watch_fd();

// Milliseconds until a pending stop ends the capture: INT64_MAX while no stop is pending, 0
// once it is due. The first call that finds the stop pending (sigpending) notes the time.
int64_t stop_grace_left_ms();

// For steps that work without waiting (listing a directory, removing files): true once a
// pending stop is due. Cheap enough to ask for every entry: between two sigpending calls it
// only reads the clock, and it asks again after kStopCheckMs, so a stop is seen within that
// much work of its arrival.
inline constexpr int64_t kStopCheckMs = 10;
bool stop_due();
