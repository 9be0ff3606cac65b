// Outside text (a crash reason from firmware, a name found in the dump directory) made safe for
// a log record or a terminal: nothing it holds can end a line, move the cursor, change a
// terminal's state or reorder what follows, and every byte can still be told apart.
#pragma once

#include <string>
#include <string_view>

struct escape_style {
  // Keep TAB and line feed as they are: for text shown line by line, such as a crashinfo file.
  bool keep_tab_and_line_feed = false;
  // Escape the bidirectional controls U+202A..U+202E and U+2066..U+2069 too.
  bool bidi_controls = false;
};

// For a log record: every control byte escaped, line feeds and bidirectional controls included.
inline constexpr escape_style kLogRecordEscape = {false, true};
// For a terminal, line by line: TAB and line feed kept, bidirectional controls escaped.
inline constexpr escape_style kTerminalTextEscape = {true, true};
// For one line on a terminal (an error message).
inline constexpr escape_style kTerminalLineEscape = {false, true};

// The C0 controls, DEL, the C1 controls (U+0080..U+009F, two bytes each) and every byte outside
// well-formed UTF-8 become "\xNN" (upper-case hexadecimal, one per byte); a backslash becomes
// "\\". Everything else, valid UTF-8 included, is kept.
std::string escape_text(std::string_view text, escape_style style = kLogRecordEscape);

// A name from outside the daemon (a file in the dump directory, a node in /dev, a path built
// from one) for a log record: unchanged when it holds nothing escape_text would escape but
// backslashes, so a printable-ASCII name reads as it always did; otherwise escape_text of the
// whole name under kLogRecordEscape, so no record line can be forged or a terminal reset.
std::string escape_name(std::string_view name);

// Whether the well-formed UTF-8 character of length bytes at text[at] is a control character that
// escape_text escapes under style: a C0 control or DEL (TAB and line feed as the style says), a
// C1 control, or a bidirectional control when the style asks for them.
bool control_character(std::string_view text, size_t at, size_t length, escape_style style);

// Length of the well-formed UTF-8 sequence at text[at] (shortest form, no surrogate, at most
// U+10FFFF), or 0 when the byte there starts none.
size_t utf8_sequence_length(std::string_view text, size_t at);
