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
// The vendor's defaults, set by the device's build (trevanolix.prop): each is read when the
// persist property of the same name is unset or empty.
inline constexpr const char kBuildMaxUseProperty[] = "ro.vendor.trvx.max_use_mb";
inline constexpr const char kBuildKeepFreeProperty[] = "ro.vendor.trvx.keep_free_mb";
inline constexpr const char kBuildCompressProperty[] = "ro.vendor.trvx.compress";
inline constexpr const char kBuildKeepFirstProperty[] = "ro.vendor.trvx.keep_first";
inline constexpr const char kBuildMaxDumpsPerHourProperty[] = "ro.vendor.trvx.max_dumps_per_hour";
inline constexpr const char kBuildDirectIoProperty[] = "ro.vendor.trvx.direct_io";
inline constexpr const char kTimestampProperty[] = "vendor.debug.trvxdump.timestamp";

inline constexpr uint32_t kMinMaxCount = 3;
inline constexpr uint32_t kMaxMaxCount = 50;

// The rate cap's range; a value outside it leaves the cap off.
inline constexpr int64_t kMinDumpsPerHour = 1;
inline constexpr int64_t kMaxDumpsPerHour = 1000;

// The highest zstd level taken: the highest whose throughput is at least a quarter of level 1's
// and whose added RSS is at most 16 MiB (docs/performance.md). Above it a capture holds the
// only thread for minutes per GiB and grows the daemon by tens of MiB.
inline constexpr int kMaxCompressLevel = 8;

// The space limits are in MiB; a value whose bytes do not fit in 64 bits is out of range.
inline constexpr int64_t kMaxLimitMegabytes = static_cast<int64_t>(UINT64_MAX >> 20);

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

  // zstd level of the coredump files, 1..kMaxCompressLevel; 0 writes them uncompressed.
  int compress_level = 0;

  // The first report of each subsystem captured since start-up is never pruned by the count.
  bool keep_first = false;

  // Coredumps a subsystem may store in any 60 minutes; 0 means no cap.
  uint32_t max_dumps_per_hour = 0;

  // Large uncompressed coredumps are written with O_DIRECT past their first stretch, where the
  // file system allows it.
  bool direct_io = false;

  // Where each setting came from, for the start-up record: max_count from the "default", the
  // "option" or the "property"; the others from the "property", the "build" property or
  // neither ("off").
  const char* max_count_source = "default";
  const char* max_use_source = "off";
  const char* keep_free_source = "off";
  const char* compress_source = "off";
  const char* keep_first_source = "off";
  const char* max_dumps_per_hour_source = "off";
  const char* direct_io_source = "off";
};

// The process-wide settings, for reading.
const daemon_settings& settings();

// The same record for start-up to fill; nothing else writes it.
daemon_settings& startup_settings();

// A space limit property's value in MiB as bytes: 0 (off) for a value <= 0 or out of range.
inline uint64_t limit_from_megabytes(int64_t mb) {
  if (mb <= 0 || mb > kMaxLimitMegabytes) return 0;
  return static_cast<uint64_t>(mb) << 20;
}

// A number setting with a vendor default, as the platform reads numbers (trailing characters
// ignored). The persist property key wins when it is set to a number in 0..max (an explicit 0
// included); set to no number at all, a negative one or one above max, it is passed over for
// the vendor's build property build_key, as when it is unset or empty. The build property is
// taken as it reads: no number gives 0.
struct number_setting {
  int64_t value = 0;
  const char* source = "off";  // "property", "build" or "off"
  const char* key = nullptr;   // the key the value came from; nullptr when "off"
};
number_setting read_number_setting(const char* key, const char* build_key, int64_t max = INT64_MAX);

// A space guard limit in bytes (0: off), read by read_number_setting. Returns where it came from:
// "property", "build" or "off". The daemon and the report tool read the limits alike.
const char* read_space_limit(const char* key, const char* build_key, uint64_t* bytes);

