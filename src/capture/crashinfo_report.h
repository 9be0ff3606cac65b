// The crashinfo file of one accepted crash report.
#pragma once

#include <cstdint>
#include <string>

#include "capture/capture_state.h"

// Writes the crashinfo file of the capture, syncs it and its directory, registers it in the
// Artifact index and then publishes the stamp, so a reader woken by the property finds the
// files; a report that its own registration pruned is not announced, nor one whose file could
// not be created. A cut coredump adds the line "coredump_kept: KEPT of READ", a copy ended by a
// stop "capture_stopped: READ of ANNOUNCED", a body the rate cap discarded "coredump_dropped:
// rate limit", and a coredump that holds less than announced for any other reason
// "coredump_short: HELD of ANNOUNCED"; in that order, after the reason and the counter.
// Returns true when the file was created.
bool generate_crashinfo(const capture_state& capture);

// Writes the line "token: value\n"; an empty value is left out with a warning. A failed write
// is logged with the value escaped.
void write_token(int fd, const std::string& token, const std::string& value);

// The whole content of /sys/class/trevanolix/trvx_<subsystem>/<attribute>, empty when it
// cannot be read.
std::string read_sysfs_node(const std::string& subsystem, const std::string& attribute);
