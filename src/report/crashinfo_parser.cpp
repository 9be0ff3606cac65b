#include "report/crashinfo_parser.h"

#include <limits>

#include "retention/artifact_names.h"

namespace {

// The line starts "token: ".
const std::string kReasonToken = std::string(kCrashReasonToken) + ": ";
const std::string kCountToken = std::string(kCrashCountToken) + ": ";
const std::string kKeptToken = std::string(kCoredumpKeptToken) + ": ";
// Written by the daemon's orderly stop, between coredump_kept and coredump_dropped.
const std::string kStoppedToken = "capture_stopped: ";
const std::string kDroppedToken = std::string(kCoredumpDroppedToken) + ": ";
const std::string kShortToken = std::string(kCoredumpShortToken) + ": ";

size_t length_of(const std::string& token) {
  return token.size();
}

bool starts_with_at(const std::string& text, size_t at, const std::string& token) {
  return text.compare(at, token.size(), token) == 0;
}

// Decimal digits from *at up to a non-digit; false when there are none or they overflow.
bool parse_decimal(const std::string& text, size_t* at, uint64_t* value) {
  const size_t start = *at;
  uint64_t v = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
    ++*at;
  }
  *value = v;
  return *at > start;
}

// "TOKEN: A of B\n" from line_start to end, the line feed at end - 1.
bool parse_pair_line(const std::string& text, size_t line_start, size_t end,
                     const std::string& token, uint64_t* a, uint64_t* b) {
  if (!starts_with_at(text, line_start, token)) return false;
  size_t at = line_start + length_of(token);
  uint64_t first = 0;
  uint64_t second = 0;
  if (!parse_decimal(text, &at, &first)) return false;
  if (text.compare(at, 4, " of ") != 0) return false;
  at += 4;
  if (!parse_decimal(text, &at, &second)) return false;
  if (at + 1 != end) return false;
  *a = first;
  *b = second;
  return true;
}

// "coredump_dropped: CAUSE\n" from line_start to end, CAUSE not empty.
bool parse_dropped_line(const std::string& text, size_t line_start, size_t end,
                        std::string* cause) {
  if (!starts_with_at(text, line_start, kDroppedToken)) return false;
  const size_t at = line_start + length_of(kDroppedToken);
  if (at + 1 >= end) return false;
  *cause = text.substr(at, end - 1 - at);
  return true;
}

// Takes the last line of text[0, end) when it is one of the lines that follow the counter and
// not seen yet; false when it is none of them.
bool take_extra_line(const std::string& text, size_t line_start, size_t end,
                     crashinfo_content* content) {
  if (!content->truncated && parse_pair_line(text, line_start, end, kKeptToken,
                                             &content->kept_bytes, &content->read_bytes)) {
    content->truncated = true;
    return true;
  }
  if (!content->stopped && parse_pair_line(text, line_start, end, kStoppedToken,
                                           &content->stopped_read, &content->stopped_announced)) {
    content->stopped = true;
    return true;
  }
  if (!content->dropped && parse_dropped_line(text, line_start, end, &content->dropped_cause)) {
    content->dropped = true;
    return true;
  }
  if (!content->coredump_short &&
      parse_pair_line(text, line_start, end, kShortToken, &content->held_bytes,
                      &content->announced_bytes)) {
    content->coredump_short = true;
    return true;
  }
  return false;
}

}  // namespace

crashinfo_content parse_crashinfo(const std::string& text) {
  crashinfo_content content;
  if (!starts_with_at(text, 0, kReasonToken)) return content;
  content.valid = true;

  // The lines after the counter come last, each after a line feed that ends the line before.
  size_t end = text.size();
  while (end >= 2 && text[end - 1] == '\n') {
    const size_t previous_feed = text.rfind('\n', end - 2);
    if (previous_feed == std::string::npos ||
        !take_extra_line(text, previous_feed + 1, end, &content)) {
      break;
    }
    end = previous_feed + 1;
  }

  const size_t reason_start = length_of(kReasonToken);
  // The last line that begins with the count token; the reason line itself never counts.
  size_t count_line = std::string::npos;
  for (size_t feed = text.rfind('\n', end == 0 ? 0 : end - 1);
       feed != std::string::npos && feed >= reason_start; feed = text.rfind('\n', feed - 1)) {
    if (feed + 1 < end && starts_with_at(text, feed + 1, kCountToken) &&
        feed + 1 + length_of(kCountToken) <= end) {
      count_line = feed + 1;
      break;
    }
    if (feed == 0) break;
  }

  if (count_line != std::string::npos) {
    content.reason = text.substr(reason_start, count_line - 1 - reason_start);
    content.has_count = true;
    const size_t value_start = count_line + length_of(kCountToken);
    size_t value_end = end;
    if (value_end > value_start && text[value_end - 1] == '\n') --value_end;  // the writer's own
    content.count_text = text.substr(value_start, value_end - value_start);
  } else {
    size_t reason_end = end;
    if (reason_end > reason_start && text[reason_end - 1] == '\n') --reason_end;
    content.reason = text.substr(reason_start, reason_end - reason_start);
  }
  return content;
}

bool crash_count_number(const std::string& count_text, uint64_t* value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0;
  size_t end = count_text.size();
  while (begin < end && blank(count_text[begin])) ++begin;
  while (end > begin && blank(count_text[end - 1])) --end;
  const std::string digits = count_text.substr(begin, end - begin);
  size_t at = 0;
  return parse_decimal(digits, &at, value) && at == digits.size();
}
