/*
 * Gates a raw device header on its magic and size, and extracts its reason text; coredump_size
 * passes unchecked.
 */
#include "capture/crashinfo_hdr.h"

#include <string.h>

#include <android-base/logging.h>

namespace {

constexpr char kMagic[8] = {'c', 'r', 'a', 's', 'h', 'n', 'f', 'o'};

}  // namespace

bool validate_crashinfo_hdr(const crashinfo_img_hdr& header) {
  if (memcmp(header.magic, kMagic, sizeof(kMagic)) != 0) {
    LOG(ERROR) << "invalid crashinfo magic";
    return false;
  }
  if (header.version != 0 && header.header_size != sizeof(crashinfo_img_hdr)) {
    LOG(ERROR) << "invalid crashinfo header";
    return false;
  }
  return true;
}

std::string crashinfo_reason(const crashinfo_img_hdr& header) {
  // A leading NUL gives an empty string, which makes generate_crashinfo return false before it
  // creates a file.
  return std::string(header.reason, strnlen(header.reason, sizeof(header.reason)));
}
