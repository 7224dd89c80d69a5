// zpupdate --verify and the first half of --repair: every file of the installed release read
// and digested on all cores, the files that differ, are missing or are extra listed.
#pragma once

#include <string>

#include "tools/common/cli.h"

// Checks the installation in root (ending with '/'). Lists each finding on standard output as
// "differs: PATH", "missing: PATH" or "extra: PATH"; progress and a summary go to standard error
// unless quiet. For --verify (repair false) returns the exit code: kExitOk when every file is the
// release's, kExitNotWritable (7) when some differ or are missing, kExitReleaseDb when there is
// no installation to check. For --repair the state rows of the differing and missing files are
// removed so that the update that follows fetches them; returns -1 to go on with that update.
int verifyInstallation(const std::string& root, bool repair, Verbosity verbosity);
