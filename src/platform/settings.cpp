#include "platform/settings.h"

#include "platform/properties.h"

namespace {

daemon_settings the_settings;

bool property_is_set(const char* key) {
  char value[PROPERTY_VALUE_MAX] = {};
  return property_get(key, value, "") > 0;
}

// The platform's reading of a number property, or false when it holds no number.
bool number_of(const char* key, int64_t* value) {
  const int64_t with_zero = property_get_int64(key, 0);
  if (with_zero != property_get_int64(key, 1)) return false;
  *value = with_zero;
  return true;
}

}  // namespace

const daemon_settings& settings() {
  return the_settings;
}

daemon_settings& startup_settings() {
  return the_settings;
}

number_setting read_number_setting(const char* key, const char* build_key, int64_t max) {
  number_setting out;
  int64_t value = 0;
  // A typo in the persist property must not turn off what the vendor ships.
  if (property_is_set(key) && number_of(key, &value) && value >= 0 && value <= max) {
    out.value = value;
    out.source = "property";
    out.key = key;
  } else if (property_is_set(build_key)) {
    out.value = number_of(build_key, &value) ? value : 0;
    out.source = "build";
    out.key = build_key;
  }
  return out;
}

const char* read_space_limit(const char* key, const char* build_key, uint64_t* bytes) {
  const number_setting limit = read_number_setting(key, build_key, kMaxLimitMegabytes);
  *bytes = limit_from_megabytes(limit.value);
  return limit.source;
}
