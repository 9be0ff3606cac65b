/*
 * Turns the key=value words of a `queue` command into a Report and produces that report's bytes on
 * demand. BuildReport first collects the words, then lays out a head segment (raw bytes or a built
 * header) and a body segment (pattern or file), fixes the stream length and resolves the event
 * offsets against it. Report::Fill later maps a stream offset to its segments and copies,
 * generates or preads just that slice, so a body is never held whole in memory.
 */
#include "stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "proto.h"

namespace trvx_sim {
namespace {

// The caller has already sized *out to at + width bytes. Shifting gives the same layout on any
// host: 288 (0x120) in 4 bytes becomes 20 01 00 00.
void PutLe(std::string* out, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Returns exactly width bytes, so a replace() of the same width in Build never moves the fields
// behind it.
std::string Fixed(const std::string& text, size_t width) {
  std::string out = text.substr(0, std::min(text.size(), width));
  out.resize(width, '\0');
  return out;
}

// Computes output number `word` of a splitmix64 sequence directly, because the generator's state
// is just the seed plus a multiple of its increment (wrapping modulo 2^64). This is what lets
// Pattern::Fill start anywhere.
uint64_t SplitMix(uint64_t seed, uint64_t word) {
  uint64_t z = seed + (word + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Fills dst[0, n) with `period` repeated, starting at phase `phase` of it.
void FillPeriodic(const std::string& period, uint64_t phase, char* dst, size_t n) {
  const size_t p = period.size();
  size_t filled = 0;
  // First one full period (rotated) ...
  while (filled < n && filled < p) {
    dst[filled] = period[(phase + filled) % p];
    ++filled;
  }
  // ... then double what is there; `filled` stays a multiple of the period.
  while (filled < n) {
    // k never exceeds what is already filled, so source and target do not overlap. With a period
    // of 3 and n = 10 the fill grows 3, 6, 10.
    size_t k = std::min(filled, n - filled);
    memcpy(dst + filled, dst, k);
    filled += k;
  }
}

const std::string& CounterPeriod() {
  // Several threads may fill at once; a function-local static is still initialised exactly once.
  static const std::string period = [] {
    std::string s(251, '\0');
    for (int i = 0; i < 251; ++i) s[i] = static_cast<char>(i);
    return s;
  }();
  return period;
}

bool SplitKv(const std::string& word, std::string* key, std::string* value) {
  // Only the first '=' splits, so a value may contain others. An empty value is accepted, an empty
  // key is not.
  size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = word.substr(0, eq);
  *value = word.substr(eq + 1);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Offset expression: N, "body", "end", "body+N", "end-N".
bool ParseOffset(const std::string& text, uint64_t body_start, uint64_t stream_len,
                 uint64_t* out) {
  uint64_t base = 0;
  std::string rest;
  if (text.rfind("body", 0) == 0) {
    base = body_start;
    rest = text.substr(4);
  } else if (text.rfind("end", 0) == 0) {
    base = stream_len;
    rest = text.substr(3);
  } else {
    return ParseU64(text, out);
  }
  if (rest.empty()) {
    *out = base;
    return true;
  }
  uint64_t delta = 0;
  // The sign is checked after the number. With a 288-byte head "body+100" gives 388; with a stream
  // of 1000 bytes "end-1" gives 999, and "end-1001" is refused instead of wrapping below zero.
  if (!ParseU64(rest.substr(1), &delta)) return false;
  if (rest[0] == '+') {
    *out = base + delta;
  } else if (rest[0] == '-' && delta <= base) {
    *out = base - delta;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string HeaderFields::Build() const {
  std::string out(kHeaderSize, '\0');
  out.replace(0, 8, Fixed(magic, 8));
  PutLe(&out, 8, version, 4);
  PutLe(&out, 12, header_size, 4);
  out.replace(16, 8, Fixed(unused, 8));
  PutLe(&out, 24, coredump_size, 8);
  // 32 + 256 = 288, so the reason ends exactly where the header does. The header_size field was
  // written as given and may differ from the size really built.
  out.replace(32, kReasonSize, Fixed(reason, kReasonSize));
  return out;
}

bool Pattern::Parse(const std::string& word, Pattern* out, std::string* error) {
  if (word == "counter") {
    out->kind = kCounter;
  } else if (word == "zero") {
    out->kind = kZero;
  } else if (word == "random") {
    out->kind = kRandom;
  } else if (word.rfind("byte:", 0) == 0) {
    uint64_t v = 0;
    // The prefix makes the digits hex: byte:ff is 255, while byte:100 is 256 and refused.
    if (!ParseU64("0x" + word.substr(5), &v) || v > 255) {
      *error = "pattern byte:HH needs a hex byte";
      return false;
    }
    out->kind = kByte;
    out->byte = static_cast<uint8_t>(v);
  } else if (word.rfind("text:", 0) == 0 && word.size() > 5) {
    // The size check above keeps text non-empty, which Fill relies on when it takes a remainder by
    // text.size().
    out->kind = kText;
    out->text = word.substr(5);
  } else {
    *error = "unknown pattern '" + word + "' (counter, zero, random, byte:HH, text:STR)";
    return false;
  }
  return true;
}

void Pattern::Fill(uint64_t offset, char* dst, size_t n) const {
  switch (kind) {
    case kCounter:
      // The offset counts from the start of the body. Offset 500 with seed 0 starts at phase 249
      // and yields 249, 250, 0, 1.
      FillPeriodic(CounterPeriod(), (offset + seed) % 251, dst, n);
      break;
    case kText:
      FillPeriodic(text, (offset + seed) % text.size(), dst, n);
      break;
    case kZero:
      memset(dst, 0, n);
      break;
    case kByte:
      memset(dst, byte, n);
      break;
    case kRandom: {
      // Word w covers body bytes [8w, 8w + 8), least significant byte first.
      auto byte_at = [this](uint64_t at) {
        return static_cast<char>((SplitMix(seed, at / 8) >> (8 * (at % 8))) & 0xff);
      };
      size_t done = 0;
      // Single bytes up to a word boundary, then whole words, then single bytes again. Offset 5
      // with n = 20 gives 3 bytes, 2 words (16 bytes) and 1 byte.
      while (done < n && (offset + done) % 8 != 0) {
        dst[done] = byte_at(offset + done);
        ++done;
      }
      uint64_t word = (offset + done) / 8;
      for (; n - done >= 8; done += 8, ++word) {
        uint64_t v = SplitMix(seed, word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        // memcpy stores in host order, so big-endian hosts swap first to match what byte_at
        // returns for the same offsets.
        v = __builtin_bswap64(v);
#endif
        memcpy(dst + done, &v, 8);
      }
      for (; done < n; ++done) dst[done] = byte_at(offset + done);
      break;
    }
  }
}

bool Event::Parse(const std::string& word, bool with_offset, uint64_t body_start,
                  uint64_t stream_len, Event* out, std::string* error) {
  std::vector<std::string> parts;
  std::stringstream ss(word);
  std::string part;
  while (std::getline(ss, part, ':')) parts.push_back(part);
  size_t k = 0;
  if (with_offset) {
    if (parts.size() < 2 || !ParseOffset(parts[0], body_start, stream_len, &out->offset)) {
      *error = "event needs OFFSET:KIND[:ARG], got '" + word + "'";
      return false;
    }
    k = 1;
  }
  if (k >= parts.size()) {
    *error = "missing event kind in '" + word + "'";
    return false;
  }
  const std::string& kind = parts[k];
  const bool has_arg = parts.size() > k + 1;
  uint64_t ms = 0;
  if (kind == "eagain" && !has_arg) {
    out->kind = kEagain;
  } else if (kind == "end" && !has_arg) {
    out->kind = kEnd;
  } else if (kind == "error" && has_arg && ParseErrno(parts[k + 1], &out->arg)) {
    out->kind = kError;
  } else if ((kind == "delay" || kind == "stall") && has_arg && ParseU64(parts[k + 1], &ms) &&
             ms <= 3600 * 1000) {
    out->kind = kind == "delay" ? kDelay : kStall;
    // The limit of one hour (3600000 ms) keeps the value well inside an int.
    out->arg = static_cast<int>(ms);
  } else {
    *error = "bad event '" + word + "' (eagain, stall:MS, error:ERRNO, end, delay:MS)";
    return false;
  }
  // eagain and end were already refused with any argument, so this catches forms such as
  // "stall:5:6".
  if (parts.size() > k + 2) {
    *error = "too many fields in event '" + word + "'";
    return false;
  }
  return true;
}

std::string Event::Describe() const {
  switch (kind) {
    case kEagain: return "eagain";
    case kStall: return "stall:" + std::to_string(arg);
    case kError: return "error:" + ErrnoName(arg);
    case kEnd: return "end";
    case kDelay: return "delay:" + std::to_string(arg);
  }
  return "?";
}

// A Segment does not close its descriptor; the Report owns it. That is why a Report cannot be
// copied: two copies would close the same descriptor twice.
Report::~Report() {
  for (auto& s : segments) {
    if (s.fd >= 0) close(s.fd);
  }
}

bool Report::Fill(uint64_t offset, char* dst, size_t n) const {
  for (const auto& s : segments) {
    if (n == 0) break;
    // Segments lie back to back from offset 0, so after the first match each following one is
    // entered at its start. With a 288-byte head, 20 bytes from offset 280 are 8 from the head and
    // 12 from the body.
    if (offset >= s.start + s.size) continue;
    uint64_t in = offset - s.start;
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, s.size - in));
    switch (s.kind) {
      case Segment::kBytes:
        memcpy(dst, s.bytes.data() + in, k);
        break;
      case Segment::kPattern:
        s.pattern.Fill(in, dst, k);
        break;
      case Segment::kFile: {
        size_t got = 0;
        while (got < k) {
          // pread leaves the shared file position alone, so parallel fills do not disturb each
          // other. A result of 0 means the file is now shorter than when it was queued, and the
          // fill fails.
          ssize_t r = pread(s.fd, dst + got, k - got, static_cast<off_t>(in + got));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) return false;
          got += static_cast<size_t>(r);
        }
        break;
      }
    }
    dst += k;
    offset += k;
    n -= k;
  }
  return n == 0;
}

std::unique_ptr<Report> BuildReport(const std::vector<std::string>& kv, uint64_t* copies,
                                    std::string* error) {
  auto report = std::make_unique<Report>();
  HeaderFields header;
  header.reason = "simulated crash";
  bool have_prefix = false, have_coredump_size = false, have_truncate = false;
  std::string prefix;
  uint64_t body_size = 0, truncate = 0;
  bool have_body = false;
  std::string body_file;
  Pattern pattern;
  std::string pattern_spec = "counter";
  std::vector<std::string> event_specs;
  *copies = 1;

  // This loop mostly stores values; body, seed and events are combined after it, so the order of
  // the keys does not matter.
  for (const auto& word : kv) {
    std::string key, value;
    if (!SplitKv(word, &key, &value)) {
      *error = "expected key=value, got '" + word + "'";
      return nullptr;
    }
    uint64_t num = 0;
    const bool is_num = ParseU64(value, &num);
    auto need_num = [&](uint64_t max) {
      if (!is_num || num > max) {
        *error = key + " needs a number up to " + std::to_string(max);
        return false;
      }
      return true;
    };
    if (key == "file") {
      if (!ReadWholeFile(value, &prefix, error)) return nullptr;
      have_prefix = true;
    } else if (key == "hex") {
      if (!ParseHex(value, &prefix)) {
        *error = "bad hex";
        return nullptr;
      }
      have_prefix = true;
    } else if (key == "reason") {
      header.reason = value;
    } else if (key == "magic") {
      header.magic = value;
    } else if (key == "unused") {
      header.unused = value;
    } else if (key == "version") {
      if (!need_num(UINT32_MAX)) return nullptr;
      header.version = static_cast<uint32_t>(num);
    } else if (key == "header_size") {
      if (!need_num(UINT32_MAX)) return nullptr;
      header.header_size = static_cast<uint32_t>(num);
    } else if (key == "coredump_size") {
      if (!need_num(UINT64_MAX)) return nullptr;
      header.coredump_size = num;
      have_coredump_size = true;
    } else if (key == "body") {
      // Half the range leaves room to add the head's size without overflow.
      if (!need_num(UINT64_MAX / 2)) return nullptr;
      body_size = num;
      have_body = true;
    } else if (key == "bodyfile") {
      body_file = value;
    } else if (key == "pattern") {
      pattern_spec = value;
    } else if (key == "seed") {
      if (!need_num(UINT64_MAX)) return nullptr;
      pattern.seed = num;
    } else if (key == "truncate") {
      if (!need_num(UINT64_MAX)) return nullptr;
      truncate = num;
      have_truncate = true;
    } else if (key == "pieces") {
      std::stringstream ss(value);
      std::string item;
      while (std::getline(ss, item, ',')) {
        uint64_t p = 0;
        if (!ParseU64(item, &p) || p == 0 || p > UINT32_MAX) {
          *error = "pieces needs a list of sizes > 0";
          return nullptr;
        }
        report->pieces.push_back(static_cast<uint32_t>(p));
      }
    } else if (key == "max") {
      if (!need_num(UINT32_MAX) || num == 0) {
        *error = "max needs a size > 0";
        return nullptr;
      }
      report->max_per_read = static_cast<uint32_t>(num);
    } else if (key == "event") {
      event_specs.push_back(value);
    } else if (key == "count") {
      if (!need_num(100000) || num == 0) {
        *error = "count needs 1..100000";
        return nullptr;
      }
      *copies = num;
    } else {
      *error = "unknown key '" + key + "'";
      return nullptr;
    }
  }
  if (!body_file.empty() && have_body) {
    *error = "body= and bodyfile= exclude each other";
    return nullptr;
  }
  Pattern parsed;
  if (!Pattern::Parse(pattern_spec, &parsed, error)) return nullptr;
  // seed= was stored in `pattern`, because Parse fills a fresh object and the two keys may come in
  // either order.
  parsed.seed = pattern.seed;

  Segment body;
  if (!body_file.empty()) {
    int fd = open(body_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      *error = "cannot open " + body_file + ": " + strerror(errno);
      if (fd >= 0) close(fd);
      return nullptr;
    }
    body.kind = Segment::kFile;
    // Until the segment is moved into the report, nothing may return early, or the descriptor
    // would stay open.
    body.fd = fd;
    body.size = static_cast<uint64_t>(st.st_size);
  } else {
    body.kind = Segment::kPattern;
    body.pattern = parsed;
    body.size = body_size;
  }
  // By default the header states the true body size; coredump_size= lets it disagree. With file=
  // or hex= no header is built and this field goes unused.
  if (!have_coredump_size) header.coredump_size = body.size;

  Segment head;
  head.kind = Segment::kBytes;
  head.bytes = have_prefix ? prefix : header.Build();
  head.size = head.bytes.size();
  const uint64_t body_start = head.size;
  body.start = body_start;
  uint64_t length = head.size + body.size;
  // Only the readable length shrinks. With body=1000 truncate=500 the header still announces 1000
  // bytes while the stream ends at 500.
  if (have_truncate && truncate < length) length = truncate;
  if (head.size > 0) report->segments.push_back(std::move(head));
  // An empty body file is kept as a segment too, so that ~Report closes its descriptor.
  if (body.size > 0 || body.fd >= 0) report->segments.push_back(std::move(body));
  report->length = length;

  for (const auto& word : event_specs) {
    Event ev;
    if (!Event::Parse(word, true, body_start, length, &ev, error)) return nullptr;
    // An offset equal to the length is allowed: the event then fires before the read that would
    // report the end.
    if (ev.offset > length) {
      *error = "event offset beyond the end of the report (" + std::to_string(length) + ")";
      return nullptr;
    }
    report->events.push_back(ev);
  }
  // A stable sort keeps events at the same offset in the order of the command.
  std::stable_sort(report->events.begin(), report->events.end(),
                   [](const Event& a, const Event& b) { return a.offset < b.offset; });
  return report;
}

}  // namespace trvx_sim
