/*
 * Compares reports newest first, in two ways that must agree. newer_than is the full order on
 * stems, file times and directories. order_key_of and compare_keys give a cheaper first look on
 * numbers alone and leave what they cannot settle to the full order.
 */
#include "report/report_order.h"

#include <string>

#include "report/text_format.h"
#include "retention/artifact_names.h"

bool newer_than(const std::string& a_stem, const artifact_file& a_latest, uint32_t a_dir,
                const std::string& b_stem, const artifact_file& b_latest, uint32_t b_dir) {
  // Stems end in the stamp, whose text sorts like the local time it names.
  const int by_stamp = a_stem.compare(a_stem.size() - kTimeStampLength, kTimeStampLength, b_stem,
                                      b_stem.size() - kTimeStampLength, kTimeStampLength);
  if (by_stamp != 0) return by_stamp > 0;
  if (later(a_latest, b_latest)) return true;
  if (later(b_latest, a_latest)) return false;
  // Stems run in ascending order, unlike the times; equal stems in the same directory give false
  // both ways, as a sort needs.
  const int by_stem = a_stem.compare(b_stem);
  if (by_stem != 0) return by_stem < 0;
  return a_dir < b_dir;
}

bool newer_report(const crash_report& a, const crash_report& b) {
  return newer_than(a.stem, latest_file(a), a.dir, b.stem, latest_file(b), b.dir);
}

order_key order_key_of(const crash_report& report, uint32_t index) {
  order_key key;
  key.index = index;
  key.dir = report.dir;
  const std::string stamp = stem_stamp(report.stem);
  key.digits = stamp_has_digits(stamp);
  if (key.digits) {
    for (const char c : stamp) {
      // Only the digits count: _2024-01-31_12-30-05 becomes 20240131123005, fourteen digits that
      // fit in 64 bits.
      if (c >= '0' && c <= '9') key.stamp = key.stamp * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  const artifact_file& latest = latest_file(report);
  key.mtime_sec = latest.mtime_sec;
  key.mtime_nsec = latest.mtime_nsec;
  return key;
}

int compare_keys(const order_key& a, const order_key& b) {
  // Stamps of digits in numbers sort as their text does.
  if (!a.digits || !b.digits) return 0;
  if (a.stamp != b.stamp) return a.stamp > b.stamp ? -1 : 1;
  if (a.mtime_sec != b.mtime_sec) return a.mtime_sec > b.mtime_sec ? -1 : 1;
  if (a.mtime_nsec != b.mtime_nsec) return a.mtime_nsec > b.mtime_nsec ? -1 : 1;
  // dir takes no part here, because the stem ranks before it and the key has no stem.
  return 0;
}
