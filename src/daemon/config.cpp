#include "daemon/config.h"

#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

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
        return startup_action::kHelp;
      default:
        print_usage();
        return startup_action::kUsageError;
    }
  }
  return startup_action::kRun;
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

// One WARNING for a set property that is not wholly a number in min..max. The value is still
// read as the platform reads it; the record only tells that it was not what it seemed.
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

// "zstd" or "zstd:N" with N in 1..19; 0 for anything else.
int compress_level_of(const std::string& value) {
  if (value == "zstd") return 1;
  const std::string prefix = "zstd:";
  if (value.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string digits = value.substr(prefix.size());
  if (digits.empty() || digits.size() > 2 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const int level = std::stoi(digits);
  return level >= 1 && level <= 19 ? level : 0;
}

}  // namespace

// A guard limit, with a warning for a key set to something that is not a number in its range.
const char* limit_from(const char* key, const char* build_key, uint64_t* bytes) {
  check_number(key, 0, INT64_MAX);
  check_number(build_key, 0, INT64_MAX);
  return read_space_limit(key, build_key, bytes);
}

void apply_space_properties() {
  (void)limit_from(kMaxUseProperty, kBuildMaxUseProperty, &startup_settings().max_use_bytes);
  startup_settings().keep_free_source =
      limit_from(kKeepFreeProperty, kBuildKeepFreeProperty, &startup_settings().keep_free_bytes);
}

void apply_retention_properties() {
  check_number(kKeepFirstProperty, 0, 1);
  startup_settings().keep_first = property_get_int64(kKeepFirstProperty, 0) == 1;
  check_number(kMaxDumpsPerHourProperty, kMinDumpsPerHour, kMaxDumpsPerHour);
  const int64_t cap = property_get_int64(kMaxDumpsPerHourProperty, 0);
  startup_settings().max_dumps_per_hour =
      cap >= kMinDumpsPerHour && cap <= kMaxDumpsPerHour ? static_cast<uint32_t>(cap) : 0;
}

void apply_compress_property() {
  char value[PROPERTY_VALUE_MAX] = {};
  (void)property_get(kCompressProperty, value, "");
  startup_settings().compress_level = compress_level_of(value);
  if (settings().compress_level == 0 && value[0] != '\0') {
    LOG(WARNING) << "unknown " << kCompressProperty << " value: " << value
                 << ", coredumps are written uncompressed";
  }
}

void apply_direct_io_property() {
  // The persist property when set, else the vendor's default; only 1 turns it on.
  const char* key = property_text(kDirectIoProperty).empty() ? kBuildDirectIoProperty : kDirectIoProperty;
  check_number(key, 0, 1);
  startup_settings().direct_io = property_get_int64(key, 0) == 1;
}

void log_startup_settings(size_t reports) {
  const daemon_settings& s = settings();
  auto bytes = [](uint64_t value) { return value == 0 ? std::string("off") : std::to_string(value); };
  // Log text read by operators and tools: the settings the daemon took, one record.
  LOG(INFO) << "started: dump_dir: " << s.dump_dir << " max_count: " << s.max_count << " ("
            << s.max_count_source << ") max_use: " << bytes(s.max_use_bytes)
            << " keep_free: " << bytes(s.keep_free_bytes) << " (" << s.keep_free_source
            << ") compress: "
            << (s.compress_level == 0 ? std::string("off")
                                      : "zstd:" + std::to_string(s.compress_level))
            << " keep_first: " << (s.keep_first ? 1 : 0) << " max_dumps_per_hour: "
            << (s.max_dumps_per_hour == 0 ? std::string("off")
                                          : std::to_string(s.max_dumps_per_hour))
            << " direct_io: " << (s.direct_io ? 1 : 0) << " reports: " << reports;
}

void create_dump_dir() {
  if (mkdir(settings().dump_dir.c_str(), kDumpDirMode) == 0 || errno == EEXIST) return;
  int error = errno;
  PLOG(FATAL) << "Unable to create dir: " << settings().dump_dir << " errno:" << error;
}
