// libFuzzer target: walk_inotify_records over one arbitrary read of at most 512 bytes.
//
// The input is the buffer itself. It is copied into a heap block of exactly its size, so a
// read past the bytes the kernel returned is an AddressSanitizer report. Every record the
// walk reports is checked against a second, deliberately naive walk over the same bytes:
// same records, same order, each name the bytes of its record up to the first NUL.
//
// A name may be empty: a record whose name field starts with a NUL byte yields "". The kernel
// never sends one, and the event loop ignores it (it lacks the "trvx_" prefix), so the walk
// passing it on is not treated as a fault.

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/inotify.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/inotify_events.h"

namespace {

struct Record {
  uint32_t mask;
  std::string name;
  bool operator==(const Record& other) const { return mask == other.mask && name == other.name; }
};

// Reads little-endian fields byte by byte, with no struct and no cast of the buffer.
uint32_t u32_at(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The records a reader of inotify(7) expects: header of 16 bytes (wd, mask, cookie, len),
// then len name bytes; a record whose name would run past the end ends the walk, and so does
// a tail shorter than a header. Records with len 0 carry no name and are not reported, except
// a queue overflow (IN_Q_OVERFLOW), reported with an empty name.
std::vector<Record> expected_records(const uint8_t* data, size_t size) {
  std::vector<Record> out;
  size_t offset = 0;
  while (size - offset >= 16) {
    const uint32_t mask = u32_at(data + offset + 4);
    const uint64_t len = u32_at(data + offset + 12);
    if (len > size - offset - 16) break;
    if (len != 0) {
      std::string name;
      for (uint64_t i = 0; i < len && data[offset + 16 + i] != 0; ++i) {
        name.push_back(static_cast<char>(data[offset + 16 + i]));
      }
      out.push_back({mask, std::move(name)});
    } else if (mask & IN_Q_OVERFLOW) {
      out.push_back({mask, std::string()});
    }
    offset += 16 + len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInotifyBufferSize) return 0;  // one read never returns more than the buffer

  std::unique_ptr<char[]> exact(new char[size]);
  if (size != 0) memcpy(exact.get(), data, size);

  std::vector<Record> seen;
  walk_inotify_records(exact.get(), size, [&](uint32_t mask, const std::string& name) {
    // No name can be longer than what is left of the read after one header.
    if (size < kInotifyRecordHeaderSize || name.size() > size - kInotifyRecordHeaderSize) {
      __builtin_trap();
    }
    if (name.find('\0') != std::string::npos) __builtin_trap();
    seen.push_back({mask, name});
  });

  const std::vector<Record> expected = expected_records(data, size);
  if (seen != expected) __builtin_trap();
  return 0;
}
