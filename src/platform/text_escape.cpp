/*
 * Makes untrusted bytes printable on one pass over the text. utf8_sequence_length splits it into
 * sequences, control_character picks those to hide, and escape_text writes them as \xNN, byte by
 * byte. escape_name runs the same two checks first and calls escape_text only when one of them
 * finds something.
 */
#include "platform/text_escape.h"

#include <cstdint>

namespace {

void append_escaped_byte(unsigned char c, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0x0F]);
}

// U+202A..U+202E are E2 80 AA..AE, U+2066..U+2069 are E2 81 A6..A9.
bool bidi_control(std::string_view text, size_t at, size_t length) {
  if (length != 3 || static_cast<unsigned char>(text[at]) != 0xE2) return false;
  const unsigned char second = static_cast<unsigned char>(text[at + 1]);
  const unsigned char third = static_cast<unsigned char>(text[at + 2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

}  // namespace

// Length must be the non-zero result of utf8_sequence_length at the same position, since the bytes
// after the first are read unchecked.
bool control_character(std::string_view text, size_t at, size_t length, escape_style style) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (length == 1) {
    if (style.keep_tab_and_line_feed && (c == '\t' || c == '\n')) return false;
    return c < 0x20 || c == 0x7F;
  }
  // C1 controls: C2 80..C2 9F.
  if (length == 2) return c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
  return style.bidi_controls && bidi_control(text, at, length);
}

size_t utf8_sequence_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  size_t length;
  uint32_t min;
  uint32_t code;
  if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop reads on, so a sequence cut off by the end of the text counts as
  // invalid.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end. C0 80 decodes to 0, below
  // the minimum of 0x80; ED A0 80 decodes to 0xD800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::string escape_text(std::string_view text, escape_style style) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      append_escaped_byte(c, &out);
      // Skips one byte only, so a valid character right after a stray byte is still recognised.
      ++at;
      continue;
    }
    // Doubled so that a literal \x41 in the input, written as \\x41, cannot be taken for an
    // escaped byte.
    if (c == '\\') {
      out += "\\\\";
      ++at;
      continue;
    }
    if (control_character(text, at, length, style)) {
      for (size_t i = 0; i < length; ++i) {
        append_escaped_byte(static_cast<unsigned char>(text[at + i]), &out);
      }
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

std::string escape_name(std::string_view name) {
  for (size_t at = 0; at < name.size();) {
    const size_t length = utf8_sequence_length(name, at);
    if (length == 0 || control_character(name, at, length, kLogRecordEscape)) {
      return escape_text(name, kLogRecordEscape);
    }
    at += length;
  }
  return std::string(name);
}
