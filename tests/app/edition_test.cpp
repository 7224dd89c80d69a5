#include "app/edition.h"

#include <gtest/gtest.h>

namespace {

TEST(EditionTest, NamesOfEveryLaunchName) {
  struct Case {
    const char* launchName;
    const char* display;
    const char* shortName;
    const char* editor;
    const char* protocol;
    bool english;  // the window's language
  };
  const Case cases[] = {
      // Launcher family: all four names follow the edition.
      {"ZephaneLauncher", "泽菲恩编辑器", "泽菲恩", "StudioLauncher", "TBNX", false},
      {"ZephaneLauncher Alpha", "泽菲恩编辑器开发版", "泽菲恩开发版", "StudioLauncher Alpha", "TBNXAlpha", false},
      {"ZephaneLauncher Beta", "泽菲恩编辑器体验版", "泽菲恩体验版", "StudioLauncher Beta", "TBNXBeta", false},
      {"ZephaneLauncher Global", "Zephane Engine", "Zephane", "StudioLauncher Global", "TBNXGlobal", true},
      {"ZephaneLauncher Global Beta", "Zephane Engine Beta", "Zephane Beta",
       "StudioLauncher Global Beta", "TBNXGlobalBeta", true},
      // Editor family: the display names follow the edition, the editor launcher and the scheme
      // fall back to the normal edition's.
      {"StudioLauncher", "泽菲恩编辑器", "泽菲恩", "StudioLauncher", "TBNX", false},
      {"StudioLauncher Alpha", "泽菲恩编辑器开发版", "泽菲恩开发版", "StudioLauncher", "TBNX", false},
      {"StudioLauncher Beta", "泽菲恩编辑器体验版", "泽菲恩体验版", "StudioLauncher", "TBNX", false},
      {"StudioLauncher Global", "Zephane Engine", "Zephane", "StudioLauncher", "TBNX", true},
      {"StudioLauncher Global Beta", "Zephane Engine Beta", "Zephane Beta", "StudioLauncher", "TBNX", true},
      // Anything else is the default row: the match is exact in case, length and blanks.
      {"", "泽菲恩编辑器", "泽菲恩", "StudioLauncher", "TBNX", false},
      {"zephanelauncher beta", "泽菲恩编辑器", "泽菲恩", "StudioLauncher", "TBNX", false},
      {"ZephaneLauncher Beta ", "泽菲恩编辑器", "泽菲恩", "StudioLauncher", "TBNX", false},
      {"ZephaneLauncher Global Bet", "泽菲恩编辑器", "泽菲恩", "StudioLauncher", "TBNX", false},
      {"Other", "泽菲恩编辑器", "泽菲恩", "StudioLauncher", "TBNX", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("launch name [") + c.launchName + "]");
    EXPECT_EQ(c.display, editionDisplayName(c.launchName));
    EXPECT_EQ(c.shortName, editionShortName(c.launchName));
    EXPECT_EQ(c.editor, editorLauncherName(c.launchName));
    EXPECT_EQ(c.protocol, protocolName(c.launchName));
    EXPECT_EQ(c.english, editionSpeaksEnglish(c.launchName));
  }
}

}  // namespace
