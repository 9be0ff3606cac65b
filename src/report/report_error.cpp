#include "report/report_error.h"

#include <stdio.h>
#include <unistd.h>

#include "platform/text_escape.h"

// Messages quote names from the dump directory and the command line: escaped, so each stays
// one line and none reaches the terminal raw.
int report_failure(const std::string& message) {
  (void)fprintf(stderr, "trevanolix-report: %s\n",
                escape_text(message, kTerminalLineEscape).c_str());
  return kExitFailure;
}

int usage_failure(const std::string& message) {
  (void)fprintf(stderr, "trevanolix-report: %s (trevanolix-report --help lists the commands)\n",
                escape_text(message, kTerminalLineEscape).c_str());
  return kExitUsage;
}

int refuse_terminal_output() {
  if (isatty(STDOUT_FILENO) != 1) return 0;
  return report_failure(
      "standard output is a terminal: redirect it to a file or a pipe for these bytes");
}
