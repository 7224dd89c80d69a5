// Command-line arguments that ask about the launcher instead of running it. They are answered
// before the toolkit starts, so they work without a display.
#pragma once

#include <string>
#include <vector>

#ifndef ZP_LAUNCHER_VERSION
#define ZP_LAUNCHER_VERSION "0.0.0"
#endif

// True when the first argument (after the program name) is "--help", "-h" or "--version": *out
// then holds the text to print on standard output, and the program ends with status 0.
// programFolder is the folder of the executable, with its trailing '/'; the paths told are those
// of launcherFolders() (app/resources.h).
bool answerInfoArguments(const std::vector<std::string>& arguments,
                         const std::string& programFolder, std::string* out);
