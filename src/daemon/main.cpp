// trevanolix: collects the crash dumps of the device's subsystems.
#include <sys/stat.h>

#include <android-base/logging.h>

#include "daemon/config.h"
#include "daemon/event_loop.h"
#include "retention/artifact_index.h"
#include "retention/space_guard.h"

namespace {

// A file created with mode 0666 comes out as 0644 under this mask. A directory created with 0777
// would also come out as 0644, without search permission, so the mask is set only after
// create_dump_dir().
constexpr mode_t kFileCreationMask = 0133;
constexpr int kExitUsageError = 2;
constexpr int kExitLoopEnded = 1;

}  // namespace

int main(int argc, char* argv[]) {
  android::base::InitLogging(argv);

  switch (parse_options(argc, argv)) {
    case startup_action::help:
      return 0;
    case startup_action::usage_error:
      return kExitUsageError;
    case startup_action::run:
      break;
  }
  apply_count_property();
  apply_space_properties();
  apply_compress_property();
  apply_retention_properties();
  apply_direct_io_property();
  create_dump_dir();
  check_keep_free_floor();
  scan_artifacts();
  guard_at_startup();
  log_startup_settings(indexed_reports());
  umask(kFileCreationMask);

  // Has to come before run_event_loop(), which waits on the epoll set created here.
  setup_event_loop();
  run_event_loop();
  // The loop only ends on a failure.
  return kExitLoopEnded;
}
