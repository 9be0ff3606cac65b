// How start-up fixes the daemon's settings (platform/settings.h) from the command line
// and the properties.
#pragma once

#include <cstddef>

#include "platform/settings.h"

// What the command line asks for.
enum class startup_action {
  kRun,             // go on with start-up
  kHelp,            // -h: usage text printed, exit 0
  kUsageError,      // unrecognised option or missing argument: usage text printed, exit 2
};

// Parses the options into dump_dir and max_count. The first option that leads to the
// usage text prints it and decides the action; nothing after it is parsed.
startup_action parse_options(int argc, char* argv[]);

// Prints the four usage lines with the current settings and flushes standard output.
void print_usage();

// Lets the count property override max_count, then clamps it to 3..50.
void apply_count_property();

// Reads the space guard's two limits (MiB; not a number or <= 0 is off): each from its persist
// property, or from the vendor's build property when the persist one is unset or empty.
void apply_space_properties();

// Reads keep_first (1 is on) and the rate cap (1..1000 coredumps an hour; anything else is off).
void apply_retention_properties();

// The one INFO record of the settings taken, with the number of reports indexed.
void log_startup_settings(size_t reports);

// Reads the coredump compression setting: "zstd" (level 1) or "zstd:N" (N in 1..19);
// anything else set is reported and leaves compression off.
void apply_compress_property();

// Reads the direct_io setting: persist.vendor.sys.trvx.direct_io, else its vendor default.
void apply_direct_io_property();

// Creates the dump directory (only its last component); an existing entry is accepted.
// Any other failure is fatal.
void create_dump_dir();
