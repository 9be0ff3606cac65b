// The daemon's settings. Start-up fixes them once; every layer reads them and none changes
// them afterwards.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char kDefaultDumpDir[] = "/data/vendor/trvxdump";

inline constexpr const char kMaxCountProperty[] = "persist.vendor.sys.trvx.max_count";
inline constexpr const char kMaxUseProperty[] = "persist.vendor.sys.trvx.max_use_mb";
inline constexpr const char kKeepFreeProperty[] = "persist.vendor.sys.trvx.keep_free_mb";
inline constexpr const char kCompressProperty[] = "persist.vendor.sys.trvx.compress";
inline constexpr const char kKeepFirstProperty[] = "persist.vendor.sys.trvx.keep_first";
inline constexpr const char kMaxDumpsPerHourProperty[] = "persist.vendor.sys.trvx.max_dumps_per_hour";
inline constexpr const char kDirectIoProperty[] = "persist.vendor.sys.trvx.direct_io";
// The vendor's default of direct_io, read when the persist property is unset or empty.
inline constexpr const char kBuildDirectIoProperty[] = "ro.vendor.trvx.direct_io";
// The vendor's defaults of the space guard's limits, set by the device's build: read when the
// persist property of the same limit is unset or empty.
inline constexpr const char kBuildMaxUseProperty[] = "ro.vendor.trvx.max_use_mb";
inline constexpr const char kBuildKeepFreeProperty[] = "ro.vendor.trvx.keep_free_mb";
inline constexpr const char kTimestampProperty[] = "vendor.debug.trvxdump.timestamp";

inline constexpr uint32_t kMinMaxCount = 3;
inline constexpr uint32_t kMaxMaxCount = 50;

// The rate cap's range; a value outside it leaves the cap off.
inline constexpr int64_t kMinDumpsPerHour = 1;
inline constexpr int64_t kMaxDumpsPerHour = 1000;

// The daemon's settings as one record. Start-up (src/daemon/config) fills it through
// startup_settings(); everything else reads it through settings() and never changes it.
struct daemon_settings {
  // The dump directory, used exactly as given: paths are built from it by concatenation.
  std::string dump_dir = kDefaultDumpDir;

  // Reports kept per subsystem, 3..50 once start-up is over.
  uint32_t max_count = 10;

  // The space guard's limits in bytes; 0 means that limit is off.
  uint64_t max_use_bytes = 0;
  uint64_t keep_free_bytes = 0;

  // zstd level of the coredump files, 1..19; 0 writes them uncompressed.
  int compress_level = 0;

  // The first report of each subsystem captured since start-up is never pruned by the count.
  bool keep_first = false;

  // Coredumps a subsystem may store in any 60 minutes; 0 means no cap.
  uint32_t max_dumps_per_hour = 0;

  // Large uncompressed coredumps are written with O_DIRECT past their first stretch, where the
  // file system allows it.
  bool direct_io = false;

  // Where max_count and keep_free_bytes came from, for the start-up record: "default",
  // "option" or "property"; "off", "property" or "build".
  const char* max_count_source = "default";
  const char* keep_free_source = "off";
};

// The process-wide settings, for reading.
const daemon_settings& settings();

// The same record for start-up to fill; nothing else writes it.
daemon_settings& startup_settings();

// A space limit property's value in MiB as bytes: 0 (off) for a value <= 0; too large
// saturates rather than wrapping.
inline uint64_t limit_from_megabytes(int64_t mb) {
  constexpr uint64_t kMiB = 1 << 20;
  if (mb <= 0) return 0;
  const uint64_t value = static_cast<uint64_t>(mb);
  return value > UINT64_MAX / kMiB ? UINT64_MAX : value * kMiB;
}

// A space guard limit in bytes (0: off) from the persist property key when it is set (an explicit
// 0 turns the limit off), else from the vendor's build property build_key. Returns where it came
// from: "property", "build" or "off". The daemon and the report tool read the limits alike.
const char* read_space_limit(const char* key, const char* build_key, uint64_t* bytes);

