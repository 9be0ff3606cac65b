// Reading a crash report from a non-blocking device that may deliver it in stretches.
#pragma once

#include <sys/types.h>

#include <cstddef>

// How long a report that has begun may pause without a byte before it counts as failed.
inline constexpr int kStretchWaitMs = 5000;

// One read of up to count bytes. Before the report has begun (nothing of it read yet), EAGAIN
// is final at once. Once it has begun, a read that finds nothing waits for this descriptor
// alone to become readable, for at most kStretchWaitMs without a byte, and reads again;
// *stalled is then set when that time ran out (the read's result is -1 with EAGAIN).
// Returns what the last read returned.
ssize_t read_report(int fd, void* buffer, size_t count, bool begun, bool* stalled);
