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

// The tokens of the crashinfo file's lines, "token: value\n".
inline constexpr const char kCrashReasonToken[] = "crash_reason";
inline constexpr const char kCrashCountToken[] = "crash_count";
inline constexpr const char kCoredumpKeptToken[] = "coredump_kept";
inline constexpr const char kCaptureStoppedToken[] = "capture_stopped";
inline constexpr const char kCoredumpDroppedToken[] = "coredump_dropped";
inline constexpr const char kCoredumpShortToken[] = "coredump_short";
// The value of the coredump_dropped line: the rate cap discarded the body.
inline constexpr const char kRateLimitDropReason[] = "rate limit";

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

// Splits a crashinfo file name ("crashinfo_" + stem + a four-character extension, the
// extension not compared) into its stem and subsystem. False when the name is too short
// for a stem or the stamp does not begin with an underscore.
bool parse_crashinfo_file_name(const std::string& file_name, std::string* stem,
                               std::string* subsystem);

// The stem of a coredump file name ("coredump_" + stem + ".bin" or ".bin.zst"), with the
// stem rules of a crashinfo file name; *compressed tells which. Either output may be null.
bool parse_coredump_file_name(const std::string& file_name, std::string* stem, bool* compressed);

// dump_dir + "/" + crashinfo_file_name(stem)
std::string crashinfo_path(const std::string& stem);
