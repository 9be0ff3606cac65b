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
  printf("  -d  --dump-dir     Set dump directory path. Default: %s\n", dump_dir.c_str());
  printf("  -c  --count-max    Set max count of coredumps per subsystem (min: 3, max:50). Default: %d\n",
         static_cast<int>(max_count));
  printf("  -h  --help         Usage info\n");
  fflush(stdout);
}

StartupAction parse_options(int argc, char* argv[]) {
  optind = 0;  // full re-initialisation of getopt, so parsing can be repeated
  int opt;
  while ((opt = getopt_long(argc, argv, "c:d:h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'c':
        // strtoull so the conversion has 64 bits wherever long is 32-bit; the low 32 bits stay.
        max_count = static_cast<uint32_t>(strtoull(optarg, nullptr, 0));
        break;
      case 'd':
        dump_dir = optarg;
        break;
      case 'h':
        print_usage();
        return StartupAction::kHelp;
      default:
        print_usage();
        return StartupAction::kUsageError;
    }
  }
  return StartupAction::kRun;
}

void apply_count_property() {
  int64_t value = property_get_int64(kMaxCountProperty, static_cast<int64_t>(uint64_t{max_count}));
  max_count = static_cast<uint32_t>(value);
  if (max_count <= kMinMaxCount) max_count = kMinMaxCount;
  if (max_count >= kMaxMaxCount) max_count = kMaxMaxCount;
}

void create_dump_dir() {
  if (mkdir(dump_dir.c_str(), kDumpDirMode) == 0 || errno == EEXIST) return;
  int error = errno;
  PLOG(FATAL) << "Unable to create dir: " << dump_dir << " errno:" << error;
}
