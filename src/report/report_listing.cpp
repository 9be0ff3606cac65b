/*
 * Gathers the reports of several directories in compact form and puts them in order.
 * collect_reports scans each distinct directory and has store pack every report: fixed fields into
 * packed, text into large shared blocks. order_reports then fills order with indexes into packed,
 * so it has to run after the collecting. report_at turns a packed record back into a crash_report,
 * for the sorting as well as for callers.
 */
#include "report/report_listing.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "report/report_error.h"
#include "report/report_order.h"

namespace {

// Big enough that the blocks' own cost is nothing, small enough for a handful of reports.
constexpr size_t kBlockSize = 1 << 20;

// The flag bits of a stored record.
constexpr uint8_t kValid = 1;
// Each flag is a bit of its own in one byte, where only 128 is still free. A new flag has to be
// set in store and read back in report_at.
constexpr uint8_t kHasCount = 2;
constexpr uint8_t kTruncated = 4;
constexpr uint8_t kStopped = 8;
constexpr uint8_t kDropped = 16;
constexpr uint8_t kReasonCut = 32;
constexpr uint8_t kCoredumpShort = 64;

void store(dump_listing* listing, const crash_report& r) {
  const size_t size = r.stem.size() + r.reason.size() + r.count_text.size() + r.dropped_cause.size();
  // A record's text never spans two blocks. With 1048400 bytes used, 300 more would pass 1048576,
  // so a new block is begun and the rest of the old one stays unused. A text larger than
  // kBlockSize gets a block of its own size.
  if (listing->blocks.empty() || listing->block_used + size > kBlockSize) {
    listing->blocks.emplace_back(new char[std::max(kBlockSize, size)]);
    listing->block_used = 0;
  }
  packed_report p;
  // Block number in the upper 32 bits, offset in the lower: block 2 at offset 100 is 8589934692.
  p.text_at = (static_cast<uint64_t>(listing->blocks.size() - 1) << 32) | listing->block_used;
  char* at = listing->blocks.back().get() + listing->block_used;
  // The four texts lie end to end without terminators, so only their sizes separate them.
  // report_at must take them in this same order.
  for (const std::string* s : {&r.stem, &r.reason, &r.count_text, &r.dropped_cause}) {
    memcpy(at, s->data(), s->size());
    at += s->size();
  }
  listing->block_used += size;
  p.stem_size = static_cast<uint16_t>(r.stem.size());
  p.reason_size = static_cast<uint16_t>(r.reason.size());
  p.count_size = static_cast<uint16_t>(r.count_text.size());
  p.cause_size = static_cast<uint16_t>(r.dropped_cause.size());
  p.crashinfo = r.crashinfo;
  p.coredump = r.coredump;
  p.kept_bytes = r.kept_bytes;
  p.read_bytes = r.read_bytes;
  p.stopped_read = r.stopped_read;
  p.stopped_announced = r.stopped_announced;
  p.held_bytes = r.held_bytes;
  p.announced_bytes = r.announced_bytes;
  p.dir = r.dir;
  memcpy(p.crashinfo_extension, r.crashinfo_extension, 4);
  p.flags = static_cast<uint8_t>((r.valid ? kValid : 0) | (r.has_count ? kHasCount : 0) |
                                 (r.truncated ? kTruncated : 0) | (r.stopped ? kStopped : 0) |
                                 (r.dropped ? kDropped : 0) | (r.reason_cut ? kReasonCut : 0) |
                                 (r.coredump_short ? kCoredumpShort : 0));
  listing->packed.push_back(p);
}

}  // namespace

std::vector<std::string> distinct_dirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string& dir : dirs) {
    struct stat st;
    // stat follows symlinks, so two spellings or a link to one directory share device and inode,
    // and the first spelling given is kept. A path that stat cannot reach is compared by its text
    // and stays in the result, so that the scan still tries it.
    if (stat(dir.c_str(), &st) == 0) {
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
    } else if (std::find(out.begin(), out.end(), dir) != out.end()) {
      continue;
    }
    out.push_back(dir);
  }
  return out;
}

size_t collect_reports(const std::vector<std::string>& dirs, const scan_options& options,
                       dump_listing* listing) {
  size_t failed = 0;
  for (const std::string& dir : distinct_dirs(dirs)) {
    // Taken before the new entry is added, so it is that entry's own position in dirs.
    const auto index = static_cast<uint32_t>(listing->dirs.size());
    listing->dirs.emplace_back();
    const size_t base = listing->packed.size();
    const bool ok = scan_dump_dir(
        dir, index, options,
        [&](const crash_report& report) {
          store(listing, report);
          return true;
        },
        [](const std::string& line) { (void)report_failure(line); }, &listing->dirs.back());
    if (!ok) {
      // A directory that could not be listed to its end is left out whole.
      listing->packed.resize(base);
      // The directory's entry stays in dirs, so the indexes of later directories still fit. Text
      // already stored for it remains in the blocks, with no record pointing to it.
      dump_dir_scan& scan = listing->dirs.back();
      scan.other_entries = scan.other_bytes = 0;
      (void)report_failure(scan.error);
      ++failed;
    }
  }
  return failed;
}

bool listing_troubled(const dump_listing& listing) {
  for (const dump_dir_scan& d : listing.dirs) {
    if (!d.ok || d.unreadable != 0) return true;
  }
  return false;
}

size_t report_count(const dump_listing& listing) { return listing.packed.size(); }

// Builds a new crash_report with its own copies of the texts. index is a position in packed, such
// as an element of order, not a rank in the sorted list.
crash_report report_at(const dump_listing& listing, size_t index) {
  const packed_report& p = listing.packed[index];
  crash_report r;
  const char* at = listing.blocks[p.text_at >> 32].get() + (p.text_at & 0xFFFFFFFF);
  for (auto [s, size] : {std::pair<std::string*, size_t>{&r.stem, p.stem_size},
                         {&r.reason, p.reason_size},
                         {&r.count_text, p.count_size},
                         {&r.dropped_cause, p.cause_size}}) {
    s->assign(at, size);
    at += size;
  }
  r.crashinfo = p.crashinfo;
  r.coredump = p.coredump;
  r.kept_bytes = p.kept_bytes;
  r.read_bytes = p.read_bytes;
  r.stopped_read = p.stopped_read;
  r.stopped_announced = p.stopped_announced;
  r.held_bytes = p.held_bytes;
  r.announced_bytes = p.announced_bytes;
  r.dir = p.dir;
  memcpy(r.crashinfo_extension, p.crashinfo_extension, 4);
  r.valid = (p.flags & kValid) != 0;
  r.has_count = (p.flags & kHasCount) != 0;
  r.truncated = (p.flags & kTruncated) != 0;
  r.stopped = (p.flags & kStopped) != 0;
  r.dropped = (p.flags & kDropped) != 0;
  r.reason_cut = (p.flags & kReasonCut) != 0;
  r.coredump_short = (p.flags & kCoredumpShort) != 0;
  return r;
}

// Rebuilds order from scratch with the reports that keep accepts; packed itself is not moved or
// shortened, so another call with a different keep can bring reports back.
void order_reports(dump_listing* listing, const std::function<bool(const crash_report&)>& keep) {
  std::vector<order_key> keys;
  for (size_t i = 0; i < listing->packed.size(); ++i) {
    const crash_report report = report_at(*listing, i);
    if (keep(report)) keys.push_back(order_key_of(report, static_cast<uint32_t>(i)));
  }
  // The small keys settle most of the work without touching the blocks; both reports are unpacked,
  // with their string copies, only when the keys compare equal.
  std::sort(keys.begin(), keys.end(), [&](const order_key& a, const order_key& b) {
    if (const int by_key = compare_keys(a, b); by_key != 0) return by_key < 0;
    return newer_report(report_at(*listing, a.index), report_at(*listing, b.index));
  });
  listing->order.clear();
  listing->order.reserve(keys.size());
  for (const order_key& key : keys) listing->order.push_back(key.index);
}
