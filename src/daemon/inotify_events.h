// Walking the records of one read from an inotify descriptor.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

inline constexpr size_t kInotifyBufferSize = 512;
inline constexpr size_t kInotifyRecordHeaderSize = sizeof(struct inotify_event);  // 16 bytes

// Calls on_named_record(mask, name) for every record with a name, in buffer order, and for
// a queue overflow (IN_Q_OVERFLOW, which has none) with an empty name. Other records without
// a name are skipped; the walk stops when fewer than 16 bytes remain or a record's
// name would run past the bytes read. The name ends at its first NUL byte.
void walk_inotify_records(const char* buffer, size_t length,
                          const std::function<void(uint32_t mask, const std::string& name)>&
                              on_named_record);
