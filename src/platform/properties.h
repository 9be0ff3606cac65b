// System properties: libcutils on Android, a small file-backed stand-in on the host.
#pragma once

#ifdef TREVANOLIX_HOST_PROPERTIES
#include <cstdint>

// Host stand-in: the directory named by TREVANOLIX_PROPERTY_DIR holds one file per property,
// named after the key, holding the value (one trailing line feed is not part of it). Build
// properties (ro.vendor.*) live there too: on the host nothing but a test sets them.
// Same names, signatures and fallback behaviour as libcutils.
inline constexpr int PROPERTY_VALUE_MAX = 92;
int64_t property_get_int64(const char* key, int64_t default_value);
// Copies the value (at most PROPERTY_VALUE_MAX - 1 bytes, NUL-terminated) or the default into
// value; returns its length.
int property_get(const char* key, char* value, const char* default_value);
int property_set(const char* key, const char* value);
#else
#include <cutils/properties.h>
#endif
