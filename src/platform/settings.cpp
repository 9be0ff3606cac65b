/*
 * Holds the one settings record, lent read-only or for filling, and chooses where a space limit
 * comes from.
 */
#include "platform/settings.h"

#include "platform/properties.h"

namespace {

daemon_settings the_settings;

bool property_is_set(const char* key) {
  char value[PROPERTY_VALUE_MAX] = {};
  return property_get(key, value, "") > 0;
}

uint64_t limit_property(const char* key) {
  return limit_from_megabytes(property_get_int64(key, 0));
}

}  // namespace

const daemon_settings& settings() {
  return the_settings;
}

daemon_settings& startup_settings() {
  return the_settings;
}

const char* read_space_limit(const char* key, const char* build_key, uint64_t* bytes) {
  // Being set decides, not being valid: "abc" here gives 0 bytes and the build property is not
  // consulted.
  if (property_is_set(key)) {
    *bytes = limit_property(key);
    return "property";
  }
  if (property_is_set(build_key)) {
    *bytes = limit_property(build_key);
    return "build";
  }
  *bytes = 0;
  return "off";
}
