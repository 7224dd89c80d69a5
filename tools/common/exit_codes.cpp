/*
 * Builds the exit status part of the help text from a fixed table pairing codes with meanings,
 * formatted row by row into one string.
 */
#include "tools/common/exit_codes.h"

#include <cstdio>

std::string exitCodeTable() {
  struct Row {
    ExitCode code;
    const char* meaning;
  };
  // Rows print in this order, and a code without a row is not shown, so a new ExitCode needs one
  // here.
  static const Row rows[] = {
      {kExitOk, "success"},
      {kExitFailed, "zpmake: the configuration or input is refused, or the release is incomplete;\n"
                    "       zpupdate: memory ran out while planning"},
      {kExitUsage, "usage error: unknown option, missing or extra argument; zpmake: an input "
                   "refused (a name the update uses itself, an unknown Filter, no file)"},
      {kExitStateDb, "zpupdate: the installation's state database cannot be opened"},
      {kExitReleaseDb, "zpupdate: the release database cannot be fetched or read, or would remove "
                       "every file; --verify: no installation to check"},
      {kExitUnsafeManifest, "zpupdate: the manifest is malformed or names unsafe files"},
      {kExitManifest, "zpupdate: the manifest cannot be fetched (network error, HTTP status)"},
      {kExitNotWritable, "a file or folder cannot be written (permissions, full disk); "
                         "zpupdate --verify: files differ or are missing"},
      {kExitDownloads, "zpupdate: a package failed too many attempts in a row, or the release was "
                       "refused: it is not what its publisher signed"},
      {kExitBusy, "zpupdate: another update holds the installation folder"},
      {kExitInterrupted, "zpupdate: stopped by SIGINT; running it again resumes"},
      {kExitTerminated, "zpupdate: stopped by SIGTERM; running it again resumes"},
  };
  std::string text;
  for (const Row& row : rows) {
    char line[256];
    // Meanings start after seven columns, the indent that a second line inside a meaning repeats.
    // The buffer holds 247 characters of meaning; a longer one is cut together with its newline
    // and would run into the next row.
    std::snprintf(line, sizeof line, "  %3d  %s\n", static_cast<int>(row.code), row.meaning);
    text += line;
  }
  return text;
}
