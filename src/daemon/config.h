// How start-up fixes the daemon's settings (platform/settings.h) from the command line
// and the properties.
#pragma once

#include <cstddef>

#include "platform/settings.h"

// What the command line asks for.
enum class startup_action {
  run,              // go on with start-up
  help,             // -h: usage text printed, exit 0
  usage_error,      // unrecognised option or missing argument: usage text printed, exit 2
};

// Parses the options into dump_dir and max_count. The first option that leads to the
// usage text prints it and decides the action; nothing after it is parsed.
startup_action parse_options(int argc, char* argv[]);

// Prints the four usage lines with the current settings and flushes standard output.
void print_usage();

// Lets the count property override max_count, then clamps it to 3..50.
void apply_count_property();

// Each setting below with a vendor default is read from its persist property, or from the
// vendor's build property (ro.vendor.trvx.*) when the persist one is unset, empty, holds no
// number or a negative one; an explicit 0 turns the setting off.

// Reads the space guard's two limits (MiB; 0, a build value that is no number, or one whose
// bytes do not fit in 64 bits is off).
void apply_space_properties();

// Turns off a keep_free floor that is not below the size of the dump directory's file system,
// with a WARNING: it could never be met. Needs the dump directory.
void check_keep_free_floor();

// Reads keep_first (1 is on) and the rate cap (1..1000 coredumps an hour; anything else is off).
void apply_retention_properties();

// The one INFO record of the settings taken, with the number of reports indexed.
void log_startup_settings(size_t reports);

// Reads the coredump compression setting: "zstd" (level 1), "zstd:N" (a level above
// kMaxCompressLevel is taken as that one, with a WARNING), "0" or "off". Anything else set is
// reported and passed over for the build property.
void apply_compress_property();

// Reads the direct_io setting: persist.vendor.sys.trvx.direct_io, else its vendor default.
void apply_direct_io_property();

// Creates the dump directory (only its last component); an existing entry is accepted.
// Any other failure is fatal.
void create_dump_dir();
