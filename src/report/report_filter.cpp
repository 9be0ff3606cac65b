/*
 * Turns the text of the time and state options into instants and states, and tests a report
 * against a set of states. A leading '-' sends a bound to relative_bound; other text is checked by
 * position and range before local_instants converts it. Results are stored only on success.
 */
#include "report/report_filter.h"

#include <limits>

#include "report/text_format.h"

namespace {

// Exactly count digits at text[at], as a number.
bool digits(const std::string& text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

int days_in_month(int year, int month) {
  // month has to be 1 to 12, since it indexes the table; the caller's || chain tests it before
  // calling. 1900 is no leap year, 2000 is one.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool relative_bound(const std::string& text, time_t now, int64_t* instant) {
  // The shortest form is the sign, one digit and a unit: "-5m" passes, "-m" does not.
  if (text.size() < 3 || text[0] != '-') return false;
  int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return false;
  }
  // The limit is tested before each multiplication, so n ends at 21474836479 at most; times 86400
  // that is about 1.9e15, well inside int64_t. "-90m" gives 90 * 60, which is 5400 seconds before
  // now.
  int64_t n = 0;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Far beyond any stamp (some 5.9 million years at most), and no overflow below.
    if (n > std::numeric_limits<int32_t>::max()) return false;
    n = n * 10 + (text[i] - '0');
  }
  *instant = static_cast<int64_t>(now) - n * unit;
  return true;
}

}  // namespace

bool parse_time_bound(const std::string& text, time_t now, bool since, int64_t* instant) {
  if (!text.empty() && text[0] == '-') return relative_bound(text, now, instant);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // One length per accepted form, which also keeps the fixed indexes below inside the text. Fields
  // a shorter form lacks stay 0.
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return false;
  if (!digits(text, 0, 4, &year) || text[4] != '-' || !digits(text, 5, 2, &month) ||
      text[7] != '-' || !digits(text, 8, 2, &day)) {
    return false;
  }
  if (text.size() >= 16 &&
      (text[10] != ' ' || !digits(text, 11, 2, &hour) || text[13] != ':' ||
       !digits(text, 14, 2, &minute))) {
    return false;
  }
  if (text.size() == 19 && (text[16] != ':' || !digits(text, 17, 2, &second))) return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  int64_t first = 0;
  int64_t last = 0;
  if (!local_instants(year, month, day, hour, minute, second, &first, &last)) return false;
  *instant = since ? first : last;
  return true;
}

bool parse_state(const std::string& text, report_state* state) {
  for (size_t i = 0; i < kReportStates; ++i) {
    const auto s = static_cast<report_state>(i);
    if (text == state_name(s) || text == state_key(s)) {
      *state = s;
      return true;
    }
  }
  return false;
}

std::string state_choices() {
  std::string out;
  for (size_t i = 0; i < kReportStates; ++i) {
    if (i > 0) out += i + 1 == kReportStates ? " or " : ", ";
    out += state_name(static_cast<report_state>(i));
  }
  return out;
}

bool passes_states(const report_filter& filter, const crash_report& report) {
  // The state with value 2 is looked up as 1 << 2, the bit worth 4.
  return filter.states == 0 || (filter.states & (1u << static_cast<unsigned>(state_of(report)))) != 0;
}
