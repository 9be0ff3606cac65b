// What the daemon relies on from the crash device driver: where its nodes and its sysfs
// attributes live, and the byte that invalidates a report.
#pragma once

#include <cstddef>

inline constexpr const char kDeviceDir[] = "/dev";
inline constexpr const char kDeviceNamePrefix[] = "trvx_";
inline constexpr size_t kDeviceNamePrefixLength = sizeof(kDeviceNamePrefix) - 1;
inline constexpr const char kSysfsClassDir[] = "/sys/class/trevanolix";
inline constexpr const char kReportCountAttribute[] = "report_count";
inline constexpr unsigned char kInvalidateReportByte = 0x01;
