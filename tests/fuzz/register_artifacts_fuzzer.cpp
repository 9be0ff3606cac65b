// libFuzzer target: register_artifacts over a sequence of arbitrary crashinfo names and times.
//
// Input: one byte choosing max_count (3 + low two bits), then records until the input ends:
//   u8 n, n bytes (the name is "crashinfo_" + those bytes), 8 bytes of time (int64, little
//   endian; missing bytes are zero).
// Each input starts from an empty index and an empty dump directory. Before a name is
// registered, the two files of its report are created when the name could be a real file
// name, so pruning can be checked on disk as well.
//
// Checked after every call, against a model kept here from the naming rules
// (crashinfo_<subsystem>_YYYY-MM-DD_hh-mm-ss.<ext>, subsystem non-empty):
//  - a heap exists only for the subsystem of an accepted name, holds at most max_count
//    records, and each record's stem is that subsystem followed by a 20-character stamp;
//  - a heap keeps the newest reports: its times are the max_count largest registered for the
//    subsystem (as a multiset, so ties may keep either report);
//  - every record is one that was registered (the stem of an accepted name);
//  - a report all of whose registrations were pruned has no file left, and a report none of
//    whose registrations was pruned still has both.

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "daemon/config.h"
#include "fuzz_support.h"
#include "retention/artifact_index.h"

namespace {

constexpr size_t kStampLength = 20;     // "_YYYY-MM-DD_hh-mm-ss"
constexpr size_t kExtensionLength = 4;  // ".txt"
constexpr size_t kMaxFileName = 255;

struct Registered {
  std::string stem;
  int64_t time;
};

struct Subsystem {
  std::vector<Registered> registered;  // every accepted registration, in call order
};

// The stem of an accepted name, or false when the daemon must ignore the name.
bool accepted_stem(const std::string& rest, std::string* stem, std::string* subsystem) {
  if (rest.size() < 1 + kStampLength + kExtensionLength) return false;
  *stem = rest.substr(0, rest.size() - kExtensionLength);
  if ((*stem)[stem->size() - kStampLength] != '_') return false;
  *subsystem = stem->substr(0, stem->size() - kStampLength);
  return true;
}

// A stem that a directory entry could carry: the paths built from it are the files we made.
bool real_file_stem(const std::string& stem) {
  return stem.find('/') == std::string::npos && stem.find('\0') == std::string::npos &&
         std::string("crashinfo_").size() + stem.size() + kExtensionLength <= kMaxFileName;
}

std::string crashinfo_file(const std::string& stem) {
  return settings().dump_dir + "/crashinfo_" + stem + ".txt";
}
std::string coredump_file(const std::string& stem) {
  return settings().dump_dir + "/coredump/coredump_" + stem + ".bin";
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<trvx_track> heap_records(const trvx_track_heap& heap) {
  trvx_track_heap copy = heap;
  std::vector<trvx_track> out;
  for (; !copy.empty(); copy.pop()) out.push_back(copy.top());
  return out;
}

void check_subsystem(const std::string& name, const Subsystem& model, bool files_checkable) {
  auto it = artifact_index.find(name);
  if (it == artifact_index.end()) __builtin_trap();  // an accepted name always leaves a heap
  const std::vector<trvx_track> records = heap_records(it->second);
  if (records.empty() || records.size() > settings().max_count) __builtin_trap();
  if (records.size() != std::min<size_t>(model.registered.size(), settings().max_count)) {
    __builtin_trap();
  }

  // Popped oldest first, so the times come out ascending.
  std::vector<int64_t> kept_times;
  for (const trvx_track& r : records) {
    if (r.stem.size() < 1 + kStampLength) __builtin_trap();
    if (r.stem.compare(0, r.stem.size() - kStampLength, name) != 0) __builtin_trap();
    if (r.stem.size() != name.size() + kStampLength) __builtin_trap();
    if (r.stem[name.size()] != '_') __builtin_trap();
    kept_times.push_back(r.time);
  }
  if (!std::is_sorted(kept_times.begin(), kept_times.end())) __builtin_trap();

  std::vector<int64_t> all_times;
  for (const Registered& r : model.registered) all_times.push_back(r.time);
  std::sort(all_times.begin(), all_times.end());
  if (!std::equal(kept_times.begin(), kept_times.end(), all_times.end() - kept_times.size())) {
    __builtin_trap();
  }

  // How many registrations of each stem there were, and how many are still in the heap.
  std::map<std::string, std::pair<size_t, size_t>> counts;
  for (const Registered& r : model.registered) ++counts[r.stem].first;
  for (const trvx_track& r : records) {
    auto c = counts.find(r.stem);
    if (c == counts.end()) __builtin_trap();  // a stem never registered
    if (++c->second.second > c->second.first) __builtin_trap();
  }
  if (!files_checkable) return;
  for (const auto& [stem, c] : counts) {
    if (!real_file_stem(stem)) continue;
    const bool present = exists(crashinfo_file(stem)) || exists(coredump_file(stem));
    const bool complete = exists(crashinfo_file(stem)) && exists(coredump_file(stem));
    if (c.second == 0 && present) __builtin_trap();       // pruned, yet files remain
    if (c.second == c.first && !complete) __builtin_trap();  // never pruned, yet files went
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_logging();
  make_fuzz_dump_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  artifact_index.clear();
  reset_fuzz_dump_dir();
  startup_settings().max_count = 3 + (data[0] & 3);

  std::map<std::string, Subsystem> model;
  // A removal through a name holding a NUL byte acts on a shorter path, which may be another
  // report's file; names on disk never hold one, so only then are files left unchecked.
  bool files_checkable = true;
  size_t offset = 1;
  while (offset < size) {
    const size_t wanted = data[offset++];
    const size_t n = std::min(wanted, size - offset);
    const std::string rest(reinterpret_cast<const char*>(data + offset), n);
    offset += n;
    uint64_t bits = 0;
    for (size_t i = 0; i < 8 && offset < size; ++i) bits |= uint64_t{data[offset++]} << (8 * i);
    const int64_t time = static_cast<int64_t>(bits);

    std::string stem, subsystem;
    const bool accepted = accepted_stem(rest, &stem, &subsystem);
    if (accepted && stem.find('\0') != std::string::npos) files_checkable = false;
    if (accepted && real_file_stem(stem)) {
      create_file(crashinfo_file(stem), "crash_reason: fuzz\n");
      create_file(coredump_file(stem), "dump");
    }

    const size_t heaps_before = artifact_index.size();
    register_artifacts("crashinfo_" + rest, time);

    if (!accepted) {
      if (artifact_index.size() != heaps_before) __builtin_trap();
      continue;
    }
    Subsystem& m = model[subsystem];
    m.registered.push_back({stem, time});
    check_subsystem(subsystem, m, files_checkable);
  }

  // No heap for a subsystem that never had an accepted name.
  if (artifact_index.size() != model.size()) __builtin_trap();
  for (const auto& [name, m] : model) check_subsystem(name, m, files_checkable);
  return 0;
}
