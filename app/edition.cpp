#include "app/edition.h"

#include <cstring>

namespace {

// One edition: its two accepted launch names and its four names. Rows are tried in order.
struct Edition {
  const char* editorFamilyName;    // "StudioLauncher..."
  const char* launcherFamilyName;  // "ZephaneLauncher..."
  const char* displayName;
  const char* shortName;
  const char* editorLauncherName;
  const char* protocolName;
  bool english;  // the window's texts are English; Chinese otherwise
};

const Edition kEditions[] = {
    {"StudioLauncher", "ZephaneLauncher", "泽菲恩编辑器", "泽菲恩", "StudioLauncher", "TBNX",
     false},
    {"StudioLauncher Alpha", "ZephaneLauncher Alpha", "泽菲恩编辑器开发版", "泽菲恩开发版",
     "StudioLauncher Alpha", "TBNXAlpha", false},
    {"StudioLauncher Beta", "ZephaneLauncher Beta", "泽菲恩编辑器体验版", "泽菲恩体验版",
     "StudioLauncher Beta", "TBNXBeta", false},
    {"StudioLauncher Global", "ZephaneLauncher Global", "Zephane Engine", "Zephane",
     "StudioLauncher Global", "TBNXGlobal", true},
    {"StudioLauncher Global Beta", "ZephaneLauncher Global Beta", "Zephane Engine Beta",
     "Zephane Beta", "StudioLauncher Global Beta", "TBNXGlobalBeta", true},
};
const Edition& kDefaultEdition = kEditions[0];

// Whole name, bytes and length: a trailing blank or a different letter case is another name.
const Edition& findEdition(const std::string& launchName, bool launcherFamilyOnly) {
  for (const Edition& e : kEditions) {
    if (launchName == e.launcherFamilyName) return e;
    if (!launcherFamilyOnly && launchName == e.editorFamilyName) return e;
  }
  return kDefaultEdition;
}

}  // namespace

std::string editionDisplayName(const std::string& launchName) {
  return findEdition(launchName, false).displayName;
}

std::string editionShortName(const std::string& launchName) {
  return findEdition(launchName, false).shortName;
}

std::string editorLauncherName(const std::string& launchName) {
  return findEdition(launchName, true).editorLauncherName;
}

std::string protocolName(const std::string& launchName) {
  return findEdition(launchName, true).protocolName;
}

bool editionSpeaksEnglish(const std::string& launchName) {
  return findEdition(launchName, false).english;
}
