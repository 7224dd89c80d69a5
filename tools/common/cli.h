// What the command-line tools share in how they read their arguments and talk to the user.
#pragma once

#include <string>

// "<program> <version>" on standard output, for --version.
void printVersion(const char* program);

// How much a tool says on standard error: -q keeps only errors, -v adds a line per file and
// the engine's settings. Progress is shown at the normal level and above.
enum class Verbosity { Quiet, Normal, Verbose };

// Reports a usage mistake in getopt's manner ("<program>: <message>" and a pointer to --help)
// and returns kExitUsage.
int reportUsageError(const char* program, const std::string& message);

// getopt_long's answers that both tools treat alike. -q and -v set *verbosity (true when c was
// one of them).
bool takeVerbosity(int c, Verbosity* verbosity);
// The usage message for getopt_long's answer c about argv's argument before optind: ':' when
// it lacks its value, anything else an unknown option.
std::string optionMistake(int c, char* const* argv);
