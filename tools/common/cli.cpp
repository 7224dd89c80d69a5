#include "tools/common/cli.h"

#include <cstdio>

#include "tools/common/exit_codes.h"

#ifndef ZP_VERSION
#error "the build gives the program version as ZP_VERSION"
#endif

void printVersion(const char* program) { std::printf("%s %s\n", program, ZP_VERSION); }

int reportUsageError(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n(run %s --help for usage)\n", program, message.c_str(), program);
  return kExitUsage;
}
