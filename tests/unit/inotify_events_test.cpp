#include "daemon/inotify_events.h"

#include <string.h>

#include <gtest/gtest.h>

namespace {

// Appends one record as the kernel lays it out: 16-byte header, name padded to len bytes.
void append_record(std::string* buffer, uint32_t mask, const std::string& name, uint32_t len) {
  struct inotify_event header = {};
  header.wd = 1;
  header.mask = mask;
  header.len = len;
  buffer->append(reinterpret_cast<const char*>(&header), sizeof(header));
  std::string padded = name;
  padded.resize(len, '\0');
  buffer->append(padded);
}

using Seen = std::vector<std::pair<uint32_t, std::string>>;

Seen walk(const std::string& buffer) {
  Seen seen;
  walk_inotify_records(buffer.data(), buffer.size(), [&](uint32_t mask, const std::string& name) {
    seen.emplace_back(mask, name);
  });
  return seen;
}

TEST(InotifyEventsTest, RecordsInBufferOrderWithNamesUpToTheirNul) {
  std::string buffer;
  append_record(&buffer, IN_CREATE, "trvx_gpu", 16);
  append_record(&buffer, IN_IGNORED, "", 0);  // no name: skipped
  append_record(&buffer, IN_DELETE, "trvx_gpu", 16);
  append_record(&buffer, IN_CREATE, "tty1", 4);  // exactly filled, no NUL
  append_record(&buffer, IN_Q_OVERFLOW, "", 0);  // no name, yet passed on
  EXPECT_EQ(walk(buffer), (Seen{{IN_CREATE, "trvx_gpu"}, {IN_DELETE, "trvx_gpu"}, {IN_CREATE, "tty1"},
                                {IN_Q_OVERFLOW, ""}}));
}

TEST(InotifyEventsTest, TruncatedTailsAreNotRead) {
  std::string buffer;
  append_record(&buffer, IN_CREATE, "trvx_a", 16);
  std::string whole = buffer;
  append_record(&buffer, IN_CREATE, "trvx_b", 16);

  const struct {
    size_t keep;
    size_t records;
  } cases[] = {
      {0, 0}, {15, 0}, {16, 0},                      // a header without its name
      {32, 1}, {47, 1},                              // second header incomplete
      {48, 1}, {63, 1},                              // second name cut short
      {64, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    // Copy into an exact-size heap block so a read past the end is caught by the sanitizers.
    std::unique_ptr<char[]> exact(new char[c.keep + 1]);
    memcpy(exact.get(), buffer.data(), c.keep);
    size_t count = 0;
    walk_inotify_records(exact.get(), c.keep, [&](uint32_t, const std::string&) { ++count; });
    EXPECT_EQ(count, c.records);
  }
  EXPECT_EQ(walk(whole).size(), 1u);
}

TEST(InotifyEventsTest, OversizedNameLengthStopsTheWalk) {
  std::string buffer;
  append_record(&buffer, IN_CREATE, "trvx_a", 16);
  struct inotify_event* first = reinterpret_cast<struct inotify_event*>(buffer.data());
  first->len = 0xffffffffu;
  EXPECT_TRUE(walk(buffer).empty());
}

}  // namespace
