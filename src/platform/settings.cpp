#include "platform/settings.h"

namespace {

daemon_settings the_settings;

}  // namespace

const daemon_settings& settings() {
  return the_settings;
}

daemon_settings& startup_settings() {
  return the_settings;
}
