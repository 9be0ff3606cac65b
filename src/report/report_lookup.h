// Picks the report that `show` and `cat` name: a stem, "latest" (of one subsystem, when given),
// or a subsystem alone (its latest).
#pragma once

#include <string>
#include <vector>

#include "report/report_listing.h"

struct report_request;

inline constexpr const char kLatestReport[] = "latest";

// The directories read, joined for a message: "DIR" or "DIR1, DIR2".
std::string dir_names(const dump_listing& listing);

// Whether a word of `show` or `cat` is a stem: it ends in a stamp, _YYYY-MM-DD_HH-MM-SS.
bool is_stem(const std::string& word);

enum class lookup_result { found, not_found, ambiguous };

// The report's position in the listing: the newest for "latest", else the one of that stem. A
// stem found in more than one directory is ambiguous. Otherwise *error holds a one-line message.
lookup_result find_report(const dump_listing& listing, const std::string& target,
                          const std::string& subsystem, size_t* index, std::string* error);

// The report that show and cat name, from every directory of the request: a subsystem alone
// means its latest. False after its error line, with *status set (2 for a stem found in two
// directories); else *status is 1 when a directory or a file could not be read, or 0.
// *index is its position in the listing.
bool named_report(const report_request& request, dump_listing* listing, crash_report* report,
                  size_t* index, int* status);
