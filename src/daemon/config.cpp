#include "daemon/config.h"

#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <android-base/logging.h>

#include "platform/properties.h"
#include "platform/text_escape.h"

namespace {

constexpr mode_t kDumpDirMode = 0771;

const struct option kLongOptions[] = {
    {"dump-dir", required_argument, nullptr, 'd'},
    {"count-max", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

void print_usage() {
  printf("usage: trevanolix [OPTION]\n");
  printf("  -d  --dump-dir     Set dump directory path. Default: %s\n",
         settings().dump_dir.c_str());
  printf("  -c  --count-max    Set max count of coredumps per subsystem (min: 3, max:50). Default: %d\n",
         static_cast<int>(settings().max_count));
  printf("  -h  --help         Usage info\n");
  fflush(stdout);
}

startup_action parse_options(int argc, char* argv[]) {
  optind = 0;  // full re-initialisation of getopt, so parsing can be repeated
  int opt;
  while ((opt = getopt_long(argc, argv, "c:d:h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'c':
        // strtoull so the conversion has 64 bits wherever long is 32-bit; the low 32 bits stay.
        startup_settings().max_count = static_cast<uint32_t>(strtoull(optarg, nullptr, 0));
        startup_settings().max_count_source = "option";
        break;
      case 'd':
        startup_settings().dump_dir = optarg;
        break;
      case 'h':
        print_usage();
        return startup_action::help;
      default:
        print_usage();
        return startup_action::usage_error;
    }
  }
  return startup_action::run;
}

namespace {

// The property's text as stored; empty when it is unset.
std::string property_text(const char* key) {
  char value[PROPERTY_VALUE_MAX] = {};
  (void)property_get(key, value, "");
  return value;
}

// True when the platform reads a number from the property (trailing characters ignored, as
// property_get_int64 does), with *value that number; false when it gives the fallback.
bool property_number(const char* key, int64_t* value) {
  const int64_t with_zero = property_get_int64(key, 0);
  if (with_zero != property_get_int64(key, 1)) return false;
  *value = with_zero;
  return true;
}

// One WARNING for a set property that is not wholly a number in min..max. The record only tells
// that the value was not what it seemed; read_number_setting decides what it then means.
void check_number(const char* key, int64_t min, int64_t max) {
  const std::string text = property_text(key);
  if (text.empty()) return;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 0);
  const bool whole = end != text.c_str() && *end == '\0' && errno != ERANGE &&
                     text.find_first_of(" \t\n") == std::string::npos;
  errno = 0;
  if (!whole || value < min || value > max) {
    // Log text read by operators: the key and the value as stored (property text is not the
    // daemon's: escaped).
    LOG(WARNING) << "not a number in its range: " << key << "=" << escape_text(text);
  }
}

}  // namespace

void apply_count_property() {
  int64_t value =
      property_get_int64(kMaxCountProperty, static_cast<int64_t>(uint64_t{settings().max_count}));
  int64_t taken = 0;
  if (property_number(kMaxCountProperty, &taken)) startup_settings().max_count_source = "property";
  startup_settings().max_count = static_cast<uint32_t>(value);
  if (settings().max_count <= kMinMaxCount) startup_settings().max_count = kMinMaxCount;
  if (settings().max_count >= kMaxMaxCount) startup_settings().max_count = kMaxMaxCount;
}

namespace {

// A number setting with a vendor default: its two keys, the range outside which a value is
// warned about, the largest value the persist property may hold before it is passed over for
// the build property, and where the value read goes.
struct vendor_number {
  const char* key;
  const char* build_key;
  int64_t min;
  int64_t max;
  int64_t read_max;
  void (*take)(const number_setting&);
};

// The floor as read, for the check against the file system's size once the directory exists.
number_setting keep_free_read;

const vendor_number kVendorNumbers[] = {
    {kMaxUseProperty, kBuildMaxUseProperty, 0, kMaxLimitMegabytes, kMaxLimitMegabytes,
     [](const number_setting& n) {
       startup_settings().max_use_bytes = limit_from_megabytes(n.value);
       startup_settings().max_use_source = n.source;
     }},
    {kKeepFreeProperty, kBuildKeepFreeProperty, 0, kMaxLimitMegabytes, kMaxLimitMegabytes,
     [](const number_setting& n) {
       keep_free_read = n;
       startup_settings().keep_free_bytes = limit_from_megabytes(n.value);
       startup_settings().keep_free_source = n.source;
     }},
    {kKeepFirstProperty, kBuildKeepFirstProperty, 0, 1, INT64_MAX,
     [](const number_setting& n) {
       startup_settings().keep_first = n.value == 1;
       startup_settings().keep_first_source = n.source;
     }},
    {kMaxDumpsPerHourProperty, kBuildMaxDumpsPerHourProperty, kMinDumpsPerHour, kMaxDumpsPerHour,
     INT64_MAX,
     [](const number_setting& n) {
       const bool in_range = n.value >= kMinDumpsPerHour && n.value <= kMaxDumpsPerHour;
       startup_settings().max_dumps_per_hour = in_range ? static_cast<uint32_t>(n.value) : 0;
       startup_settings().max_dumps_per_hour_source = n.source;
     }},
    {kDirectIoProperty, kBuildDirectIoProperty, 0, 1, INT64_MAX,
     [](const number_setting& n) {
       startup_settings().direct_io = n.value == 1;
       startup_settings().direct_io_source = n.source;
     }},
};

void apply_vendor_number(const char* key) {
  for (const vendor_number& v : kVendorNumbers) {
    if (strcmp(v.key, key) != 0) continue;
    check_number(v.key, v.min, v.max);
    check_number(v.build_key, v.min, v.max);
    v.take(read_number_setting(v.key, v.build_key, v.read_max));
  }
}

// "zstd" (level 1), "zstd:N" (N a decimal number without leading zeros, at least 1; a long one
// is above every level), "0" or "off" (compression off); -1 for anything else.
int compress_level_of(const std::string& value) {
  if (value == "0" || value == "off") return 0;
  if (value == "zstd") return 1;
  const std::string prefix = "zstd:";
  if (value.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string digits = value.substr(prefix.size());
  if (digits.empty() || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return digits.size() > 2 ? kMaxCompressLevel + 1 : std::stoi(digits);
}

std::string compress_text(int level) {
  return level == 0 ? std::string("off") : "zstd:" + std::to_string(level);
}

}  // namespace

void apply_space_properties() {
  apply_vendor_number(kMaxUseProperty);
  apply_vendor_number(kKeepFreeProperty);
}

void apply_retention_properties() {
  apply_vendor_number(kKeepFirstProperty);
  apply_vendor_number(kMaxDumpsPerHourProperty);
}

void apply_compress_property() {
  const std::string value = property_text(kCompressProperty);
  const std::string build = property_text(kBuildCompressProperty);
  const int persist_level = value.empty() ? -1 : compress_level_of(value);
  const int build_level = build.empty() ? -1 : compress_level_of(build);
  // Log text read by operators: property text is not the daemon's, so it is escaped.
  if (build_level < 0 && !build.empty()) {
    LOG(WARNING) << "unknown " << kBuildCompressProperty << " value: " << escape_text(build)
                 << ", coredumps are written uncompressed";
  }
  // Unset, empty or unknown: the vendor's default, if it ships one.
  const bool from_build = persist_level < 0 && build_level >= 0;
  if (persist_level < 0 && !value.empty()) {
    LOG(WARNING) << "unknown " << kCompressProperty << " value: " << escape_text(value)
                 << (from_build && build_level != 0
                         ? ", " + std::string(kBuildCompressProperty) + "=" + escape_text(build) +
                               " is taken"
                         : std::string(", coredumps are written uncompressed"));
  }
  int level = persist_level >= 0 ? persist_level : from_build ? build_level : 0;
  if (level > kMaxCompressLevel) {
    LOG(WARNING) << "compression level above " << kMaxCompressLevel << ": "
                 << (from_build ? kBuildCompressProperty : kCompressProperty) << "="
                 << escape_text(from_build ? build : value) << ", "
                 << compress_text(kMaxCompressLevel) << " is taken";
    level = kMaxCompressLevel;
  }
  startup_settings().compress_level = level;
  startup_settings().compress_source =
      persist_level >= 0 ? "property" : from_build ? "build" : "off";
}

void check_keep_free_floor() {
  if (settings().keep_free_bytes == 0) return;
  struct statvfs vfs;
  // A failure leaves the floor to the space guard, which reports its own.
  if (statvfs(settings().dump_dir.c_str(), &vfs) != 0) return;
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const uint64_t size = static_cast<uint64_t>(vfs.f_blocks) * unit;
  if (settings().keep_free_bytes < size) return;
  // Obeyed, such a floor would delete every stored report and keep nothing of a new one.
  LOG(WARNING) << "keep_free " << keep_free_read.key << "="
               << escape_text(property_text(keep_free_read.key))
               << " is not below the size of the file system (" << (size >> 20) << " MiB): off";
  startup_settings().keep_free_bytes = 0;
}

void apply_direct_io_property() {
  apply_vendor_number(kDirectIoProperty);
}

void log_startup_settings(size_t reports) {
  const daemon_settings& s = settings();
  auto bytes = [](uint64_t value) { return value == 0 ? std::string("off") : std::to_string(value); };
  // Log text read by operators and tools: the settings the daemon took, one record.
  LOG(INFO) << "started: dump_dir: " << s.dump_dir << " max_count: " << s.max_count << " ("
            << s.max_count_source << ") max_use: " << bytes(s.max_use_bytes) << " ("
            << s.max_use_source << ") keep_free: " << bytes(s.keep_free_bytes) << " (" << s.keep_free_source
            << ") compress: " << compress_text(s.compress_level) << " (" << s.compress_source
            << ") keep_first: " << (s.keep_first ? 1 : 0) << " (" << s.keep_first_source
            << ") max_dumps_per_hour: "
            << (s.max_dumps_per_hour == 0 ? std::string("off")
                                          : std::to_string(s.max_dumps_per_hour))
            << " (" << s.max_dumps_per_hour_source << ") direct_io: " << (s.direct_io ? 1 : 0)
            << " (" << s.direct_io_source << ") reports: " << reports;
}

void create_dump_dir() {
  if (mkdir(settings().dump_dir.c_str(), kDumpDirMode) == 0 || errno == EEXIST) return;
  int error = errno;
  PLOG(FATAL) << "Unable to create dir: " << settings().dump_dir << " errno:" << error;
}
