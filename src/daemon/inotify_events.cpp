/*
 * Steps through the bytes of one inotify read, where records of differing length lie back to back,
 * and hands the usable ones to the callback before returning.
 */
#include "daemon/inotify_events.h"

#include <string.h>

void walk_inotify_records(const char* buffer, size_t length,
                          const std::function<void(uint32_t, const std::string&)>& on_named_record) {
  static_assert(kInotifyRecordHeaderSize == 16, "inotify record header is 16 bytes");
  size_t offset = 0;
  while (length - offset >= kInotifyRecordHeaderSize) {
    struct inotify_event record;
    memcpy(&record, buffer + offset, kInotifyRecordHeaderSize);
    size_t remaining = length - offset - kInotifyRecordHeaderSize;
    if (record.len > remaining) return;
    if (record.len != 0) {
      const char* name = buffer + offset + kInotifyRecordHeaderSize;
      on_named_record(record.mask, std::string(name, strnlen(name, record.len)));
    } else if (record.mask & IN_Q_OVERFLOW) {
      on_named_record(record.mask, std::string());
    }
    // len includes the NUL padding after the name: a record with len 16 moves offset on by 32.
    offset += kInotifyRecordHeaderSize + record.len;
  }
}
