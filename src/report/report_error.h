// The tool's one-line error messages on standard error.
#pragma once

#include <string>

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints "trevanolix-report: MESSAGE" and returns kExitFailure.
int report_failure(const std::string& message);

// Prints "trevanolix-report: MESSAGE (trevanolix-report --help lists the commands)" and
// returns kExitUsage.
int usage_failure(const std::string& message);
