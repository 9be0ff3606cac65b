// Names of a crash report's two artifact files. Everything that names an artifact goes
// through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char kCrashinfoPrefix[] = "crashinfo_";
inline constexpr size_t kCrashinfoPrefixLength = sizeof(kCrashinfoPrefix) - 1;
inline constexpr size_t kTimeStampLength = 20;  // "_%Y-%m-%d_%H-%M-%S"

// trvx_modem gives modem: the first five characters go, uncompared.
std::string subsystem_name(const std::string& node_name);

// The local time of t as "_YYYY-MM-DD_hh-mm-ss".
std::string format_time_stamp(int64_t t);

// The subsystem name immediately followed by the time stamp: modem_2024-03-05_14-07-09.
std::string artifact_stem(const std::string& subsystem, const std::string& time_stamp);

inline constexpr const char kCoredumpPrefix[] = "coredump_";
inline constexpr const char kCoredumpExtension[] = ".bin";
inline constexpr const char kCompressedCoredumpExtension[] = ".bin.zst";
inline constexpr const char kCoredumpSubdir[] = "coredump";

// dump_dir + "/coredump/coredump_" + stem + ".bin"
std::string coredump_path(const std::string& stem);

// The same coredump written as one zstd frame: dump_dir + "/coredump/coredump_" + stem + ".bin.zst"
std::string compressed_coredump_path(const std::string& stem);

// dump_dir + "/coredump"
std::string coredump_dir();

// "crashinfo_" + stem + ".txt", the bare name.
std::string crashinfo_file_name(const std::string& stem);

// dump_dir + "/" + crashinfo_file_name(stem)
std::string crashinfo_path(const std::string& stem);

// The subsystem name of a stem: all but the last 20 characters, when the stem is at least 21
// characters long and its stamp begins with an underscore. The other stamp characters are not
// examined, so underscores inside a subsystem name do no harm. False for anything else.
bool split_artifact_stem(const std::string& stem, std::string* subsystem);

struct crashinfo_name {
  std::string subsystem;
  std::string stem;
};

// The stem and subsystem of a crashinfo file's bare name: the first ten characters (the
// prefix) and the last four (the extension) are dropped without being compared, and the rest
// must split as above. This is the index's rule for what counts as a crash report.
bool parse_crashinfo_name(const std::string& file_name, crashinfo_name* parsed);

struct coredump_name {
  std::string subsystem;
  std::string stem;
  bool compressed;  // .bin.zst rather than .bin
};

// The stem of a coredump file's bare name: "coredump_" + stem + ".bin" or ".bin.zst", both
// compared exactly, with a stem that splits as above.
bool parse_coredump_name(const std::string& file_name, coredump_name* parsed);
