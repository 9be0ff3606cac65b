// The crashinfo file of one accepted crash report.
#pragma once

#include <cstdint>
#include <string>

#include "capture/crashinfo_hdr.h"

// Publishes the stamp, writes the crashinfo file and registers it in the Artifact index.
void generate_crashinfo(const std::string& node_name, const std::string& subsystem,
                        const std::string& time_stamp, int64_t capture_time,
                        const crashinfo_img_hdr& header);

// Writes the line "token: value\n"; an empty value is left out with a warning.
void write_token(int fd, const std::string& token, const std::string& value);

// The whole content of /sys/class/trevanolix/trvx_<subsystem>/<attribute>, empty when it
// cannot be read.
std::string read_sysfs_node(const std::string& subsystem, const std::string& attribute);
