// The names start-up gives the running edition, for tests of what comes after start-up that do
// not run it: set from the launch name as start-up sets them, and the paths built from them.
#pragma once

#include <string>

#include "app/app_state.h"
#include "app/edition.h"
#include "app/startup.h"
#include "platform/platform.h"

inline void nameEdition(const std::string& launchName) {
  appLaunchName = launchName;
  launcherExeName = appLaunchName + platformExecutableSuffix();
  displayName = editionDisplayName(appLaunchName);
  shortName = editionShortName(appLaunchName);
  editorLauncherFileName = editorLauncherName(appLaunchName);
  protocolScheme = protocolName(appLaunchName);
  buildPaths();
}
