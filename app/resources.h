// Where the launcher reads its Resources/ (skin and launch configuration "cfg.xml") and where it
// writes its own files (the exit report "pf.txt", the engine log "Launcher.txt").
//
// Two layouts are known, tried in this order:
//   portable   Resources/cfg.xml lies beside the executable (the build folder, a copy unpacked
//              anywhere): both folders are the executable's own.
//   installed  Resources/cfg.xml lies in the data folder that `cmake --install` gives it
//              (<prefix>/share/zephane/ for <prefix>/bin/): resources come from there, which a
//              user cannot write, and the launcher's own files go to the user's data root
//              (platformDataRoot() + "/Zephane/"), which is made when missing.
// When neither holds a cfg.xml, the portable answer is given, so that the launcher reports the
// missing configuration where a user would put it.
#pragma once

#include <string>

struct LauncherFolders {
  std::string resources;  // holds Resources/; trailing '/'
  std::string writable;   // receives pf.txt and Launcher.txt; trailing '/'
};

// executableFolder ends with '/'. Reads the file system and, for the installed layout, the
// environment (XDG_DATA_HOME, HOME).
LauncherFolders launcherFolders(const std::string& executableFolder);
