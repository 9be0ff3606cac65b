// libFuzzer target: escape_text over arbitrary text in each of its styles, as `show` prints a
// crashinfo file (terminal_text), as error messages quote names, and as the daemon's record
// carries a crash reason.
//
// Input: the bytes of the text.
//
// Checked for every input and style:
//  - the result is well-formed UTF-8;
//  - it holds no C0 control (but TAB and line feed where the style keeps them), no DEL, no C1
//    control, and no bidirectional control where the style escapes them;
//  - undoing the escapes ("\\" to a backslash, "\xNN" to its byte) gives the input back, so
//    every byte can be told apart;
//  - text that needs no escape comes back unchanged.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "platform/text_escape.h"
#include "report/text_format.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reverse of escape_text; aborts on a backslash that starts neither form.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      out += text[at];
      continue;
    }
    check(at + 1 < text.size());
    if (text[at + 1] == '\\') {
      out += '\\';
      ++at;
      continue;
    }
    check(text[at + 1] == 'x' && at + 3 < text.size());
    const int high = hex_digit(text[at + 2]);
    const int low = hex_digit(text[at + 3]);
    check(high >= 0 && low >= 0);
    out += static_cast<char>(high << 4 | low);
    at += 3;
  }
  return out;
}

void check_style(const std::string& text, escape_style style, const std::string& escaped) {
  bool needs_escape = false;
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_sequence_length(text, at);
    if (length == 0 || text[at] == '\\' || control_character(text, at, length, style)) {
      needs_escape = true;
    }
    at += length == 0 ? 1 : length;
  }
  for (size_t at = 0; at < escaped.size();) {
    const size_t length = utf8_sequence_length(escaped, at);
    check(length != 0);
    check(!control_character(escaped, at, length, style));
    const unsigned char c = static_cast<unsigned char>(escaped[at]);
    if (length == 1 && c < 0x20) check(style.keep_tab_and_line_feed && (c == '\t' || c == '\n'));
    at += length;
  }
  check(unescape(escaped) == text);
  if (!needs_escape) check(escaped == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_style(text, kTerminalTextEscape, terminal_text(text));
  for (escape_style style : {kLogRecordEscape, kTerminalLineEscape, kTerminalTextEscape}) {
    check_style(text, style, escape_text(text, style));
  }
  // A name is left as it is, or escaped whole: either way nothing raw reaches a record.
  const std::string name = escape_name(text);
  check(name == text || name == escape_text(text, kLogRecordEscape));
  for (size_t at = 0; at < name.size();) {
    const size_t length = utf8_sequence_length(name, at);
    check(length != 0 && !control_character(name, at, length, kLogRecordEscape));
    at += length;
  }
  return 0;
}
