// Reading a crash report from a non-blocking device that may deliver it in stretches.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// How long a report that has begun may pause without a byte before it counts as failed.
inline constexpr int kStretchWaitMs = 5000;

// The waits of one part of a report (its header, or its body): the time they spent in all
// against what that part is allowed.
struct report_waits {
  int64_t allowance_ms = kStretchWaitMs;  // a body's caller raises it as the body is read
  int64_t waited_ms = 0;
  bool stalled = false;  // the last read ended because a wait ran out
  bool stopped = false;  // the last read ended because a stop came due
};

// One read of up to count bytes. Before the report has begun (nothing of it read yet), EAGAIN
// is final at once. Once it has begun, a read that finds nothing waits for this descriptor to
// become readable and reads again: one wait lasts at most kStretchWaitMs, and all the waits
// of the part together at most waits->allowance_ms. When that time runs out, the result is
// -1 with EAGAIN and waits->stalled is set. A stop pending for kStopGraceMs ends the read as
// the end of the data would, checked before the read and seen by the wait: the result is 0,
// errno EINTR and waits->stopped is set. Otherwise returns what the last read returned.
ssize_t read_report(int fd, void* buffer, size_t count, bool begun, report_waits* waits);
