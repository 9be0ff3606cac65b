// Text for people and for JSON: sizes, times, and reasons made safe to print.
#pragma once

#include <cstdint>
#include <string>

// 1024-based with one decimal below 100 of a unit: "0 B", "812 B", "4.0 KiB", "12.3 MiB",
// "118 MiB". At most 8 characters.
std::string human_size(uint64_t bytes);

// The local time a time stamp names: "_2024-03-05_14-07-09" gives "2024-03-05 14:07:09". A stamp
// that is not made of digits where they belong is given as it is, without its underscore.
std::string stamp_time(const std::string& stamp);

// The same text in the form of JSON date-times without a zone: "2024-03-05T14:07:09".
std::string stamp_iso_time(const std::string& stamp);

// Seconds since the epoch as local time, "2024-03-05 14:07:09".
std::string local_time(int64_t seconds);

// A time stamp with digits where they belong: "_2024-03-05_14-07-09".
bool stamp_has_digits(const std::string& stamp);

// The instants a local time names, the earliest in *first and the latest in *last: two in an
// hour repeated at a change of the clocks, else one (an hour skipped is read as mktime reads
// it). False for a time out of range.
bool local_instants(int year, int month, int day, int hour, int minute, int second,
                    int64_t* first, int64_t* last);

// The instants of a stamp made of digits (local_instants); false for any other stamp.
bool stamp_instants(const std::string& stamp, int64_t* first, int64_t* last);

// The last 20 characters of a stem.
std::string stem_stamp(const std::string& stem);

// The first line of a text, without its line feed.
std::string first_line(const std::string& text);

// Valid UTF-8: each byte that does not belong to a well-formed sequence becomes U+FFFD.
std::string valid_utf8(const std::string& text);

// One line for a terminal: control characters (bidirectional controls included) and bytes
// outside well-formed UTF-8 become '?', and the result is cut to at most width characters, the last of them '~' when cut.
std::string printable(const std::string& text, size_t width);

// As printable(), but cut from the left: "~" and the last width - 1 characters (for a path).
std::string printable_tail(const std::string& text, size_t width);

// Characters (UTF-8 code points) in a text that printable() has produced.
size_t display_width(const std::string& text);

// text padded with blanks to width characters, on the right (left-aligned) or the left.
std::string pad_right(const std::string& text, size_t width);
std::string pad_left(const std::string& text, size_t width);

// Text shown line by line on a terminal, such as a crashinfo file: escape_text with TAB and
// line feed kept and the bidirectional controls escaped.
std::string terminal_text(const std::string& text);
