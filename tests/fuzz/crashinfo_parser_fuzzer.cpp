// libFuzzer target: parse_crashinfo over arbitrary crashinfo file contents, and the text made
// of what it finds as the report tool prints and exports it.
//
// Input: the bytes of one crashinfo file.
//
// Checked for every input:
//  - the file is valid exactly when it begins with "crash_reason: ";
//  - the reason is the text right after that token; when there is a count, the text goes on
//    with a line feed, "crash_count: " and the counter, and neither the counter nor (without a
//    count) the reason holds another count line, so the count line found is the last one;
//  - each line found after the counter (coredump_kept, capture_stopped, coredump_dropped,
//    coredump_short) begins
//    a line of the file, and its values read back from a file made of that line alone;
//  - valid_utf8 gives text that it leaves alone, and printable() never gives more characters
//    than asked, nor a control character.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "report/crashinfo_parser.h"
#include "report/text_format.h"

namespace {

constexpr const char kReason[] = "crash_reason: ";
constexpr const char kCount[] = "crash_count: ";
constexpr size_t kReasonLength = sizeof(kReason) - 1;

void check(bool ok) {
  if (!ok) abort();
}

void check_text(const std::string& text, size_t width) {
  const std::string utf8 = valid_utf8(text);
  check(valid_utf8(utf8) == utf8);
  const std::string shown = printable(text, width);
  check(display_width(shown) <= width);
  for (unsigned char c : shown) check(c >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const crashinfo_content c = parse_crashinfo(text);
  check(c.valid == (text.compare(0, kReasonLength, kReason) == 0));
  if (!c.valid) return 0;

  check(text.compare(kReasonLength, c.reason.size(), c.reason) == 0);
  const size_t after_reason = kReasonLength + c.reason.size();
  const std::string count_line = std::string("\n") + kCount;
  if (c.has_count) {
    check(text.compare(after_reason, count_line.size(), count_line) == 0);
    check(text.compare(after_reason + count_line.size(), c.count_text.size(), c.count_text) == 0);
    check(c.count_text.find(count_line) == std::string::npos);
    uint64_t n = 0;
    (void)crash_count_number(c.count_text, &n);
  } else {
    check(c.reason.find(count_line) == std::string::npos);
  }
  // A line found after the counter begins a line of the text, and the line made of what was
  // found reads back alone the same way.
  const auto whole_line = [&](const std::string& line) {
    check(text.find("\n" + line.substr(0, line.find(' ') + 1)) != std::string::npos);
    return parse_crashinfo(std::string(kReason) + "x\n" + line);
  };
  if (c.truncated) {
    const crashinfo_content again = whole_line("coredump_kept: " + std::to_string(c.kept_bytes) +
                                               " of " + std::to_string(c.read_bytes) + "\n");
    check(again.truncated && again.kept_bytes == c.kept_bytes && again.read_bytes == c.read_bytes);
  }
  if (c.stopped) {
    const crashinfo_content again =
        whole_line("capture_stopped: " + std::to_string(c.stopped_read) + " of " +
                   std::to_string(c.stopped_announced) + "\n");
    check(again.stopped && again.stopped_read == c.stopped_read &&
          again.stopped_announced == c.stopped_announced);
  }
  if (c.dropped) {
    check(!c.dropped_cause.empty() && c.dropped_cause.find('\n') == std::string::npos);
    const crashinfo_content again = whole_line("coredump_dropped: " + c.dropped_cause + "\n");
    check(again.dropped && again.dropped_cause == c.dropped_cause);
  }
  if (c.coredump_short) {
    const crashinfo_content again =
        whole_line("coredump_short: " + std::to_string(c.held_bytes) + " of " +
                   std::to_string(c.announced_bytes) + "\n");
    check(again.coredump_short && again.held_bytes == c.held_bytes &&
          again.announced_bytes == c.announced_bytes);
  }
  check_text(c.reason, size % 97);
  check_text(first_line(c.reason), 80);
  return 0;
}
