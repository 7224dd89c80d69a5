// The exit status of zpmake and zpupdate: one table for both, so that a script that drives them
// tells a usage mistake from a network failure from a full disk the same way for each. The
// numbers are part of the command-line interface; a new failure class takes a new number.
#pragma once

#include <string>

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,          // zpmake: the configuration or input folder is refused, or a file
                            // could not be packaged; zpupdate: memory ran out while planning
  kExitUsage = 2,           // bad arguments; zpmake: an input file or Filter refused by name,
                            // or no file to package without --allow-empty
  kExitStateDb = 3,         // zpupdate: the installation's state database cannot be opened
  kExitReleaseDb = 4,       // zpupdate: the release database cannot be fetched or read, or it
                            // would remove every file; --verify: no installation to check
  kExitUnsafeManifest = 5,  // zpupdate: the manifest is malformed or names unsafe files
  kExitManifest = 6,        // zpupdate: the manifest cannot be fetched (network, HTTP status)
  kExitNotWritable = 7,     // a file or folder cannot be written (permissions, full disk);
                            // zpupdate --verify: files differ from the release or are missing
  kExitDownloads = 8,       // zpupdate: a package failed too many attempts in a row, or with a
                            // trusted key the release is refused: not what its publisher signed
  // 9 once meant "stopped by a signal"; it is not given again, so that old scripts never read a
  // new failure as a stop.
  kExitBusy = 10,           // zpupdate: another update holds the installation folder
  // A stop by a signal ends as the shell reports a process the signal ended (128 + its number),
  // though the update ended cleanly: a later run resumes.
  kExitInterrupted = 130,   // zpupdate: stopped by SIGINT
  kExitTerminated = 143,    // zpupdate: stopped by SIGTERM
};

// The table as --help prints it, one line per code, each indented by two spaces.
std::string exitCodeTable();
