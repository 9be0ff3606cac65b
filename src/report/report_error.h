// The tool's one-line error messages on standard error.
#pragma once

#include <string>

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints "trevanolix-report: MESSAGE" and returns kExitFailure. The message is escaped
// (escape_text, bidirectional controls included): one line, nothing raw.
int report_failure(const std::string& message);

// Prints "trevanolix-report: MESSAGE (trevanolix-report --help lists the commands)" and
// returns kExitUsage.
int usage_failure(const std::string& message);

// For commands that write stored bytes as they are (cat, show --raw): when standard output is
// a terminal, prints one line saying to redirect it and returns kExitFailure; else 0.
int refuse_terminal_output();
