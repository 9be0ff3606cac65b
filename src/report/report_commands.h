// The tool's commands. Each returns the exit status: 0, or 1 after one line on standard error.
#pragma once

#include <string>

int run_list(const std::string& dir, bool json, const std::string& subsystem);
int run_summary(const std::string& dir, bool json);
// raw: the crashinfo file's bytes alone, for a pipe.
int run_show(const std::string& dir, const std::string& target, const std::string& subsystem,
             bool raw);
int run_cat(const std::string& dir, const std::string& target, const std::string& subsystem,
            bool raw);
