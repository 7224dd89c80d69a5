// The exit status of zpmake and zpupdate: one table for both, so that a script that drives them
// tells a usage mistake from a network failure from a full disk the same way for each. The
// numbers are part of the command-line interface; a new failure class takes a new number.
#pragma once

#include <string>

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,          // zpmake: the configuration or input folder is refused, or a file
                            // could not be packaged
  kExitUsage = 2,           // bad arguments; zpmake: an input file or Filter refused by name,
                            // or no file to package without --allow-empty
  kExitStateDb = 3,         // zpupdate: the installation's state database cannot be opened
  kExitReleaseDb = 4,       // zpupdate: the release database cannot be fetched or read, or it
                            // would remove every file; --verify: no installation to check
  kExitUnsafeManifest = 5,  // zpupdate: the manifest is malformed or names unsafe files
  kExitManifest = 6,        // zpupdate: the manifest cannot be fetched (network, HTTP status)
  kExitNotWritable = 7,     // a file or folder cannot be written (permissions, full disk);
                            // zpupdate --verify: files differ from the release or are missing
  kExitDownloads = 8,       // zpupdate: a package failed too many attempts in a row
  kExitStopped = 9,         // zpupdate: stopped by SIGINT or SIGTERM; a later run resumes
};

// The table as --help prints it, one line per code, each indented by two spaces.
std::string exitCodeTable();
