#include "platform/text_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct escape_case {
  const char* what;
  // A std::string rather than a pointer, so that an input can hold a NUL byte.
  std::string in;
  std::string log;       // kLogRecordEscape
  std::string terminal;  // kTerminalTextEscape
};

TEST(TextEscape, EscapesEveryControlAndStrayByte) {
  using namespace std::string_literals;
  const escape_case cases[] = {
      {"plain text", "Watchdog bite", "Watchdog bite", "Watchdog bite"},
      {"a backslash", "a\\x41", "a\\\\x41", "a\\\\x41"},
      {"line feed forging a record", "bite\nE trevanolix: x", "bite\\x0AE trevanolix: x",
       "bite\nE trevanolix: x"},
      {"TAB, CR", "a\tb\rc", "a\\x09b\\x0Dc", "a\tb\\x0Dc"},
      {"terminal title and clear", "\x1b]0;pwn\x07\x1b[2J", "\\x1B]0;pwn\\x07\\x1B[2J",
       "\\x1B]0;pwn\\x07\\x1B[2J"},
      {"NUL and DEL", "a\0b\x7f"s, "a\\x00b\\x7F", "a\\x00b\\x7F"},
      {"C1 CSI and NEL", "\xc2\x9b\xc2\x85", "\\xC2\\x9B\\xC2\\x85", "\\xC2\\x9B\\xC2\\x85"},
      {"first after C1 kept", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
      {"UTF-8 kept", "caf\xc3\xa9 \xf0\x9f\x92\xa5", "caf\xc3\xa9 \xf0\x9f\x92\xa5",
       "caf\xc3\xa9 \xf0\x9f\x92\xa5"},
      {"stray byte", "a\xff", "a\\xFF", "a\\xFF"},
      {"sequence cut short", "\xe2\x80", "\\xE2\\x80", "\\xE2\\x80"},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF", "\\xC0\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
      // Bidirectional controls: escaped for a record and for a terminal alike.
      {"RLO", "\xe2\x80\xae", "\\xE2\\x80\\xAE", "\\xE2\\x80\\xAE"},
      {"LRE", "\xe2\x80\xaa", "\\xE2\\x80\\xAA", "\\xE2\\x80\\xAA"},
      {"LRI and PDI", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9",
       "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9"},
      {"neighbours of the bidi ranges kept", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const escape_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escape_text(c.in, kLogRecordEscape), c.log);
    EXPECT_EQ(escape_text(c.in, kTerminalTextEscape), c.terminal);
  }
  // One line for a terminal: line feeds and bidi controls both escaped.
  EXPECT_EQ(escape_text("a\n\xe2\x80\xae", kTerminalLineEscape), "a\\x0A\\xE2\\x80\\xAE");
}

// A name is shown as it is unless something in it would be escaped; then the whole name is
// escaped, its backslashes too, so every byte of it can be told apart.
TEST(TextEscape, NameUnchangedUnlessItHoldsSomethingToEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"crashinfo_modem_2024-03-05_14-07-09.txt", "crashinfo_modem_2024-03-05_14-07-09.txt"},
      {"every printable: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", "every printable: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\\b\n", "a\\\\b\\x0A"},
      {"x\x1b[2J", "x\\x1B[2J"},
      {"trvx_\xe2\x80\xaemodem", "trvx_\\xE2\\x80\\xAEmodem"},
      {"bad\xff", "bad\\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_name(in), out) << in;
}

}  // namespace
