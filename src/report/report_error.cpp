#include "report/report_error.h"

#include <stdio.h>

int report_failure(const std::string& message) {
  (void)fprintf(stderr, "trevanolix-report: %s\n", message.c_str());
  return kExitFailure;
}

int usage_failure(const std::string& message) {
  (void)fprintf(stderr, "trevanolix-report: %s (trevanolix-report --help lists the commands)\n",
                message.c_str());
  return kExitUsage;
}
