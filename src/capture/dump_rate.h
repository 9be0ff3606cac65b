// The rate cap: how many coredumps each subsystem stored in the last hour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The window the cap counts over, on CLOCK_BOOTTIME so time in suspend counts.
inline constexpr int64_t kDumpRateWindowMs = 60 * 60 * 1000;

// The coredumps the subsystem stored in the window that ends at now_ms (CLOCK_BOOTTIME);
// older ones are forgotten.
size_t dumps_in_window(const std::string& subsystem, int64_t now_ms);

// Notes that the subsystem stored a coredump at now_ms.
void note_dump_stored(const std::string& subsystem, int64_t now_ms);
