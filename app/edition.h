// The edition's names, chosen by an exact, case-sensitive match of the whole launch name.
// Unknown names, the empty one included, give the normal edition's names.
#pragma once

#include <string>

// Each reads the given launch name; UTF-8 results.
std::string editionDisplayName(const std::string& launchName);  // desktop shortcut of the editor
std::string editionShortName(const std::string& launchName);    // game player, launcher shortcuts
// These two know only the launcher-family names ("ZephaneLauncher..."); an editor-family name
// gives the normal edition's "StudioLauncher" and "TBNX".
std::string editorLauncherName(const std::string& launchName);  // editor launcher's file name
std::string protocolName(const std::string& launchName);        // the URL scheme
// Whether the window speaks English (the Global editions) rather than Chinese.
bool editionSpeaksEnglish(const std::string& launchName);
