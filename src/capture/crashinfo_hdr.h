// The 288-byte header that opens every crash report a device delivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t kReasonFieldSize = 256;

// Little-endian, no padding, read from the device as raw bytes.
struct crashinfo_img_hdr {
  char magic[8];  // "crashnfo", no terminator
  uint32_t version;
  uint32_t header_size;  // must be 288 unless version is 0
  uint8_t unused[8];
  uint64_t coredump_size;  // bytes of dump body announced after the header
  char reason[kReasonFieldSize];  // NUL-terminated unless all 256 bytes are text
};

static_assert(sizeof(crashinfo_img_hdr) == 288, "crashinfo header is 288 bytes");
static_assert(offsetof(crashinfo_img_hdr, magic) == 0);
static_assert(offsetof(crashinfo_img_hdr, version) == 8);
static_assert(offsetof(crashinfo_img_hdr, header_size) == 12);
static_assert(offsetof(crashinfo_img_hdr, unused) == 16);
static_assert(offsetof(crashinfo_img_hdr, coredump_size) == 24);
static_assert(offsetof(crashinfo_img_hdr, reason) == 32);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are read in place");

// True when the header is accepted; logs the reason of a rejection itself.
bool validate_crashinfo_hdr(const crashinfo_img_hdr& header);

// The reason text: up to the first NUL byte, never past the 256-byte field.
std::string crashinfo_reason(const crashinfo_img_hdr& header);
