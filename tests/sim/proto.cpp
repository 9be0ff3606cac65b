/*
 * Converts between the text of a line protocol and the values behind it: words, numbers, errno
 * codes and raw bytes. Tokenize() splits a line, and Quote() writes a word so that it comes back
 * whole; Quote() and EscapeLine() share AppendEscaped(), which emits escapes the tokenizer knows.
 * Errno names go both ways through one table, with ParseU64() as the fallback for numbers. The
 * functions keep no state between calls, and the parsers report bad input by returning false.
 */
#include "proto.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trvx_sim {
namespace {

// The -1 for a character that is no hex digit lets callers test the sign before they combine two
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ErrnoEntry {
  const char* name;
  int value;
};

const ErrnoEntry kErrnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},       {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},   {"EAGAIN", EAGAIN},     {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY},       {"EEXIST", EEXIST},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC},     {"EPIPE", EPIPE},
    {"ERANGE", ERANGE}, {"ENOSYS", ENOSYS}, {"ENODATA", ENODATA},   {"EPROTO", EPROTO},
    {"EBADMSG", EBADMSG}, {"EOVERFLOW", EOVERFLOW}, {"ETIMEDOUT", ETIMEDOUT},
    {"ECANCELED", ECANCELED}, {"ENOTCONN", ENOTCONN}, {"ESHUTDOWN", ESHUTDOWN},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"EMSGSIZE", EMSGSIZE},
};

// One byte as Tokenize() reads it back: backslash (and the quote, inside quotes) escaped,
// \n for a line feed, \xHH for the other non-printables, everything else as itself.
void AppendEscaped(std::string* out, unsigned char c, bool escape_quote) {
  static const char kHex[] = "0123456789abcdef";
  // The parameter is unsigned so that bytes from 0x80 up reach the hex branch and index kHex with
  // 0 to 15; 0xe9 comes out as \xe9.
  if (c == '\\' || (escape_quote && c == '"')) {
    *out += '\\';
    *out += static_cast<char>(c);
  } else if (c == '\n') {
    *out += "\\n";
  } else if (c < ' ' || c >= 0x7f) {
    *out += "\\x";
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
  } else {
    *out += static_cast<char>(c);
  }
}

}  // namespace

// On failure the words completed before the error stay in *words, so callers must go by the return
// value.
bool Tokenize(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i >= n) return true;
    std::string word;
    // Quotes toggle a state inside the word instead of delimiting it: a"b c"d is the single word
    // ab cd, and a bare "" still yields an empty word.
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) break;
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (c == '\\') {
        if (i + 1 >= n) {
          *error = "backslash at end of line";
          return false;
        }
        char e = line[i + 1];
        i += 2;
        switch (e) {
          case 'n': word += '\n'; break;
          case 't': word += '\t'; break;
          case 'r': word += '\r'; break;
          case '0': word += '\0'; break;
          case 'x': {
            // i already stands behind the x, so both digits are checked against n before they are
            // read. For \x41, hi is 4 and lo is 1, which gives 65, the letter A.
            int hi = i < n ? HexDigit(line[i]) : -1;
            int lo = i + 1 < n ? HexDigit(line[i + 1]) : -1;
            if (hi < 0 || lo < 0) {
              *error = "bad \\x escape";
              return false;
            }
            word += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default: word += e; break;
        }
        continue;
      }
      word += c;
      ++i;
    }
    if (quoted) {
      *error = "unterminated quote";
      return false;
    }
    words->push_back(word);
  }
}

std::string Quote(const std::string& word) {
  // An empty word has to be quoted, since Tokenize() would otherwise see nothing there.
  bool plain = !word.empty();
  for (unsigned char c : word) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) return word;
  std::string out = "\"";
  for (unsigned char c : word) AppendEscaped(&out, c, /*escape_quote=*/true);
  out += '"';
  return out;
}

std::string EscapeLine(const std::string& text) {
  std::string out;
  for (unsigned char c : text) AppendEscaped(&out, c, /*escape_quote=*/false);
  return out;
}

bool ParseU64(const std::string& text, uint64_t* value) {
  // strtoull would take a leading minus and wrap the value round, so a sign in front is refused
  // here.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 picks the base from the prefix: 0x10 is 16, and a leading zero means octal, so 010 is
  // 8.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str()) return false;
  std::string suffix(end);
  unsigned shift = 0;
  if (suffix == "") {
    shift = 0;
  } else if (suffix == "k" || suffix == "K") {
    shift = 10;
  } else if (suffix == "m" || suffix == "M") {
    shift = 20;
  } else if (suffix == "g" || suffix == "G") {
    shift = 30;
  } else {
    return false;
  }
  // Refuses values whose top bits the shift would lose; 4K passes and becomes 4096. Testing shift
  // first avoids a shift by 64, which is undefined.
  if (shift && (v >> (64 - shift)) != 0) return false;
  *value = static_cast<uint64_t>(v) << shift;
  return true;
}

bool ParseErrno(const std::string& text, int* value) {
  for (const auto& e : kErrnos) {
    if (strcasecmp(text.c_str(), e.name) == 0) {
      *value = e.value;
      return true;
    }
  }
  // Numbers take the syntax of ParseU64(), so 0x5 gives 5 and 1K gives 1024. Zero and values from
  // 4096 up are refused, and *value is left alone.
  uint64_t v = 0;
  if (ParseU64(text, &v) && v > 0 && v < 4096) {
    *value = static_cast<int>(v);
    return true;
  }
  return false;
}

// A code outside the table becomes its decimal number, which ParseErrno() reads back if it lies
// between 1 and 4095.
std::string ErrnoName(int err) {
  for (const auto& e : kErrnos) {
    if (e.value == err) return e.name;
  }
  return std::to_string(err);
}

bool ParseHex(const std::string& text, std::string* bytes) {
  bytes->clear();
  // The first digit of a pair waits here, -1 meaning none. Separators do not reset it, so "a b" is
  // the one byte 0xab.
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t' || c == '\n') continue;
    int d = HexDigit(c);
    if (d < 0) return false;
    if (hi < 0) {
      hi = d;
    } else {
      bytes->push_back(static_cast<char>(hi * 16 + d));
      hi = -1;
    }
  }
  // A digit left without its partner makes the text invalid; empty text is valid and gives no
  // bytes.
  return hi < 0;
}

std::string ToHex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace trvx_sim
