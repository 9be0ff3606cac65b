// What the libFuzzer targets share: a private dump directory and quiet logging.
#pragma once

#include <string>
#include <vector>

// Points dump_dir at a fresh directory (under $TMPDIR, else /tmp) holding an empty coredump/
// subdirectory; the directory is removed at exit. Call once, from LLVMFuzzerInitialize.
void make_fuzz_dump_dir();

// Removes every entry of dump_dir and of dump_dir/coredump and recreates coredump/, so each
// input starts from the same empty directory.
void reset_fuzz_dump_dir();

// Names of the entries of a directory (without . and ..), sorted; empty if it is missing.
std::vector<std::string> list_dir(const std::string& path);

// Every severity is formatted (so the expressions inside log statements run) and dropped.
void silence_logging();

// The whole content of a file; false when it cannot be opened.
bool read_whole_file(const std::string& path, std::string* content);

// Creates (or truncates) a file holding content; traps on failure.
void create_file(const std::string& path, const std::string& content);
