#include "daemon/config.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <android-base/logging.h>

#include "platform/properties.h"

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

void apply_count_property() {
  int64_t value =
      property_get_int64(kMaxCountProperty, static_cast<int64_t>(uint64_t{settings().max_count}));
  startup_settings().max_count = static_cast<uint32_t>(value);
  if (settings().max_count <= kMinMaxCount) startup_settings().max_count = kMinMaxCount;
  if (settings().max_count >= kMaxMaxCount) startup_settings().max_count = kMaxMaxCount;
}

namespace {

uint64_t limit_property(const char* key) {
  return limit_from_megabytes(property_get_int64(key, 0));
}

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

void apply_space_properties() {
  startup_settings().max_use_bytes = limit_property(kMaxUseProperty);
  startup_settings().keep_free_bytes = limit_property(kKeepFreeProperty);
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

void create_dump_dir() {
  if (mkdir(settings().dump_dir.c_str(), kDumpDirMode) == 0 || errno == EEXIST) return;
  int error = errno;
  PLOG(FATAL) << "Unable to create dir: " << settings().dump_dir << " errno:" << error;
}
