#include "report/scan_options.h"

#include "report/text_format.h"

bool wanted(const scan_options& options, const std::string& stem, const std::string& subsystem) {
  if (!options.subsystem.empty() && options.subsystem != subsystem) return false;
  if (!options.has_since && !options.has_until) return true;
  int64_t first = 0;
  int64_t last = 0;
  if (!stamp_instants(stem_stamp(stem), &first, &last)) return false;  // no time to compare
  // A stamp of a repeated hour names two instants: either one may meet a bound.
  if (options.has_since && last < options.since) return false;
  if (options.has_until && first > options.until) return false;
  return true;
}
