/*
 * Turns sizes, times and untrusted text into what the report commands print, and stamps into
 * instants that can be compared. A stamp is first tested for its shape by stamp_has_digits, then
 * either rewritten for reading or passed to local_instants, which asks mktime. The text helpers
 * count characters by their UTF-8 lead bytes; printable yields well-formed text for the padding
 * functions, which rely on that count to line columns up.
 */
#include "report/text_format.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

#include "platform/text_escape.h"
#include "retention/artifact_names.h"

namespace {

// "_2024-03-05_14-07-09" loses its first character, and then positions 10, 13 and 16 are the
// separators to replace. A stamp of another shape only loses that first character, and an empty
// one stays empty.
std::string stamp_with(const std::string& stamp, char date_time_separator) {
  if (!stamp_has_digits(stamp)) return stamp.substr(stamp.empty() ? 0 : 1);
  std::string t = stamp.substr(1);
  t[10] = date_time_separator;
  t[13] = ':';
  t[16] = ':';
  return t;
}

}  // namespace

// Tests the shape alone, not the calendar: a month of 99 passes. kTimeStampLength has to equal the
// length of kShape, as the loop indexes both strings by it.
bool stamp_has_digits(const std::string& stamp) {
  // _YYYY-MM-DD_hh-mm-ss
  static const char kShape[] = "_dddd-dd-dd_dd-dd-dd";
  if (stamp.size() != kTimeStampLength) return false;
  for (size_t i = 0; i < kTimeStampLength; ++i) {
    const char c = stamp[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

std::string human_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit. The largest uint64_t is about 16 EiB, so no larger unit is needed.
  while (value >= 1024 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // From 99.95 on, one decimal would round to "100.0", so the decimal is dropped there: 1536 bytes
  // give "1.5 KiB", and 204800 give "200 KiB".
  if (value < 99.95) {
    snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  } else {
    snprintf(text, sizeof(text), "%.0f %s", value, kUnits[unit]);
  }
  return text;
}

std::string stamp_time(const std::string& stamp) { return stamp_with(stamp, ' '); }

std::string stamp_iso_time(const std::string& stamp) { return stamp_with(stamp, 'T'); }

std::string local_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local = {};
  if (localtime_r(&t, &local) == nullptr) return std::to_string(seconds);
  char text[64];
  size_t length = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

// Where clocks go back from 03:00 to 02:00, 02:30 happens twice: the daylight reading gives *first
// and the standard one *last, an hour later. Usually one reading matches and both are equal. On
// false neither is set.
bool local_instants(int year, int month, int day, int hour, int minute, int second,
                    int64_t* first, int64_t* last) {
  bool found = false;
  // Read once as standard time and once as daylight time; each reading that gives back the same
  // wall clock is an instant of it.
  for (const int dst : {0, 1, -1}) {
    // Letting mktime choose is only the fallback when neither reading matched. A date such as 31
    // February also ends here and becomes the March day mktime makes of it.
    if (dst < 0 && found) break;
    struct tm want = {};
    want.tm_year = year - 1900;
    want.tm_mon = month - 1;
    want.tm_mday = day;
    want.tm_hour = hour;
    want.tm_min = minute;
    want.tm_sec = second;
    want.tm_isdst = dst;
    struct tm t = want;
    errno = 0;
    const time_t at = mktime(&t);
    // -1 is also a real instant, one second before the epoch, so errno has to confirm the failure.
    if (at == static_cast<time_t>(-1) && errno != 0) continue;
    const bool same = t.tm_year == want.tm_year && t.tm_mon == want.tm_mon &&
                      t.tm_mday == want.tm_mday && t.tm_hour == want.tm_hour &&
                      t.tm_min == want.tm_min && t.tm_sec == want.tm_sec;
    // A skipped hour gives no reading back: the last pass takes mktime's own.
    if (!same && dst >= 0) continue;
    const auto instant = static_cast<int64_t>(at);
    if (!found || instant < *first) *first = instant;
    if (!found || instant > *last) *last = instant;
    found = true;
  }
  return found;
}

bool stamp_instants(const std::string& stamp, int64_t* first, int64_t* last) {
  // Also protects the arithmetic below, which needs 20 characters with digits at the positions it
  // reads.
  if (!stamp_has_digits(stamp)) return false;
  const auto number = [&](size_t at, size_t count) {
    int v = 0;
    for (size_t i = at; i < at + count; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  return local_instants(number(1, 4), number(6, 2), number(9, 2), number(12, 2), number(15, 2),
                        number(18, 2), first, last);
}

// A stem shorter than a stamp comes back whole; it then fails stamp_has_digits, so it has no time.
std::string stem_stamp(const std::string& stem) {
  return stem.size() < kTimeStampLength ? stem : stem.substr(stem.size() - kTimeStampLength);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string valid_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_sequence_length(text, at);
    // An invalid byte becomes U+FFFD and only that byte is skipped, so a valid character right
    // after it is kept.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

std::string printable(const std::string& text, size_t width) {
  std::string out;
  size_t characters = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t length = utf8_sequence_length(text, at);
    // C0, DEL, C1 and the bidirectional controls, as escape_text finds them.
    const bool control = length != 0 && control_character(text, at, length, kTerminalLineEscape);
    // Leaving here with text remaining is how the code below knows of a cut: "abcdef" at width 4
    // first gives "abcd", then "abc~".
    if (characters == width) break;
    if (length == 0 || control) {
      out += '?';
      at += length == 0 ? 1 : length;
    } else {
      out.append(text, at, length);
      at += length;
    }
    ++characters;
  }
  if (at < text.size() && width > 0) {
    // Replace the last character with the mark.
    size_t last = out.size();
    // Steps back over continuation bytes so that a whole character gives way to the mark, not just
    // its last byte.
    do {
      --last;
    } while (last > 0 && (static_cast<unsigned char>(out[last]) & 0xC0) == 0x80);
    out.resize(last);
    out += '~';
  }
  return out;
}

// "/data/dumps" has 11 characters; at width 6, 11 - 5 = 6 are skipped, and "~dumps" is left.
std::string printable_tail(const std::string& text, size_t width) {
  const std::string whole = printable(text, static_cast<size_t>(-1));
  const size_t have = display_width(whole);
  if (have <= width) return whole;
  if (width == 0) return std::string();
  // Skip characters from the front until width - 1 remain, then mark the cut.
  size_t skip = have - (width - 1);
  size_t at = 0;
  while (skip > 0) {
    ++at;
    while (at < whole.size() && (static_cast<unsigned char>(whole[at]) & 0xC0) == 0x80) ++at;
    --skip;
  }
  return "~" + whole.substr(at);
}

// Counts every byte that is not a continuation byte, so a wide or combining character counts as
// one column.
size_t display_width(const std::string& text) {
  size_t characters = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++characters;
  }
  return characters;
}

// Pads but does not cut: text already too wide comes back unchanged, so callers limit it first.
std::string pad_right(const std::string& text, size_t width) {
  const size_t have = display_width(text);
  return have >= width ? text : text + std::string(width - have, ' ');
}

std::string pad_left(const std::string& text, size_t width) {
  const size_t have = display_width(text);
  return have >= width ? text : std::string(width - have, ' ') + text;
}

// Meant for a text of many lines; printable is for a single field of limited width.
std::string terminal_text(const std::string& text) {
  return escape_text(text, kTerminalTextEscape);
}
