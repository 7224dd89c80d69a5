/*
 * Prints the version line and turns getopt_long's answers into a verbosity, a mistake message or
 * the usage exit status.
 */
#include "tools/common/cli.h"

#include <getopt.h>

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

bool takeVerbosity(int c, Verbosity* verbosity) {
  if (c != 'q' && c != 'v') return false;
  *verbosity = c == 'q' ? Verbosity::Quiet : Verbosity::Verbose;
  return true;
}

std::string optionMistake(int c, char* const* argv) {
  std::string argument = argv[optind - 1];
  if (c == ':') return argument + " needs a value";
  // An unknown letter inside a group such as -xq leaves optind in place, so argv[optind - 1] would
  // be the argument before it; optopt names the letter itself.
  if (optopt != 0 && optopt < 256) argument = std::string("-") + static_cast<char>(optopt);
  return "unknown option " + argument;
}
