// What one queued crash report looks like to the reader: its bytes (header +
// body, possibly generated on the fly) and the script that shapes the reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trvx_sim {

constexpr size_t kHeaderSize = 288;
constexpr size_t kReasonSize = 256;

// Fields of the crash report header; Build() packs them little-endian:
// 0 magic[8], 8 u32 version, 12 u32 header_size, 16 unused[8],
// 24 u64 coredump_size, 32 reason[256].
struct HeaderFields {
  std::string magic = "crashnfo";  // padded with NUL / cut to 8 bytes
  uint32_t version = 1;
  uint32_t header_size = kHeaderSize;
  std::string unused;  // padded with NUL / cut to 8 bytes
  uint64_t coredump_size = 0;
  std::string reason;  // NUL padded; 256 bytes or more fill the field without NUL
  std::string Build() const;
};

// Body byte generators; byte i of the body only depends on (kind, seed, i),
// so any slice can be produced without the rest.
//   counter: (i + seed) % 251       random: splitmix64 words, little-endian
//   zero / byte:HH: constant        text:STR: STR repeated, shifted by seed
struct Pattern {
  enum Kind { kCounter, kZero, kByte, kText, kRandom };
  Kind kind = kCounter;
  uint64_t seed = 0;
  uint8_t byte = 0;
  std::string text;
  static bool Parse(const std::string& word, Pattern* out, std::string* error);
  void Fill(uint64_t offset, char* dst, size_t n) const;
};

// One contiguous part of the stream.
struct Segment {
  enum Kind { kBytes, kPattern, kFile };
  Kind kind = kBytes;
  uint64_t start = 0;  // stream offset of the first byte
  uint64_t size = 0;
  std::string bytes;    // kBytes
  Pattern pattern;      // kPattern
  int fd = -1;          // kFile, read with pread from file offset 0
};

// A scripted event at a stream offset; it fires when a read starts there.
struct Event {
  enum Kind { kEagain, kStall, kError, kEnd, kDelay };
  Kind kind = kEagain;
  uint64_t offset = 0;
  int arg = 0;  // kStall / kDelay: milliseconds; kError: errno
  static bool Parse(const std::string& word, bool with_offset, uint64_t body_start,
                    uint64_t stream_len, Event* out, std::string* error);
  std::string Describe() const;
};

struct Report {
  Report() = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report();

  uint64_t id = 0;
  uint64_t length = 0;
  std::vector<Segment> segments;
  std::vector<uint32_t> pieces;  // sizes of the first reads, in order
  uint32_t max_per_read = 0;     // cap for reads after the piece list (0: none)
  std::vector<Event> events;     // sorted by offset, stable

  // Reader progress; guarded by the simulator's state mutex.
  uint64_t pos = 0;
  size_t next_piece = 0;
  size_t next_event = 0;
  bool started = false;

  // Copies stream bytes [offset, offset + n). Thread safe (segments are immutable).
  bool Fill(uint64_t offset, char* dst, size_t n) const;
};

// Builds a report from the key=value words of a `queue` command.
// Returns nullptr and sets *error on bad input. *copies gets count=N.
std::unique_ptr<Report> BuildReport(const std::vector<std::string>& kv, uint64_t* copies,
                                    std::string* error);

}  // namespace trvx_sim
