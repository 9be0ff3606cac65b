// The crashinfo file of one accepted crash report.
#pragma once

#include <cstdint>
#include <string>

#include "capture/crashinfo_hdr.h"

// How much of a dump the space guard let its coredump keep.
struct coredump_cut {
  uint64_t kept;
  uint64_t read;
};

// How much of its body a capture ended by a stop had read.
struct capture_stop {
  uint64_t read;
  uint64_t announced;
};

// Writes the crashinfo file, syncs it and its directory, registers it in the Artifact index
// and then publishes the stamp, so a reader woken by the property finds the files; a report
// that its own registration pruned is not announced. A cut coredump adds the line
// "coredump_kept: KEPT of READ", a copy ended by a stop "capture_stopped: READ of ANNOUNCED",
// a body the rate cap discarded "coredump_dropped: rate limit". Returns true when the file was
// created.
bool generate_crashinfo(const std::string& node_name, const std::string& subsystem,
                        const std::string& time_stamp, int64_t capture_time,
                        const crashinfo_img_hdr& header, const coredump_cut* cut = nullptr,
                        const capture_stop* stop = nullptr, bool dropped = false);

// Writes the line "token: value\n"; an empty value is left out with a warning.
void write_token(int fd, const std::string& token, const std::string& value);

// The whole content of /sys/class/trevanolix/trvx_<subsystem>/<attribute>, empty when it
// cannot be read.
std::string read_sysfs_node(const std::string& subsystem, const std::string& attribute);
