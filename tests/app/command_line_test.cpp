/*
 * Runs answerInfoArguments with argument lists and checks both its result and the text it writes
 * to out. The result tells whether the call answered by itself, so false means an ordinary
 * launcher run. The folder passed in is only text for the answer, which lets a fixed "/opt/zl/"
 * stand for an installation.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(CommandLineTest, OnlyTheInfoArgumentsAreAnsweredAndNeedNoWindow) {
  struct Case {
    std::vector<std::string> arguments;
    bool answered;
    const char* starts;  // the answer's first words
  };
  const Case cases[] = {
      {{"--version"}, true, "ZephaneLauncher "},
      {{"--help"}, true, "Usage: ZephaneLauncher"},
      {{"-h", "TBNX:///a"}, true, "Usage: ZephaneLauncher"},
      // The URL-scheme handler's argument runs the launcher; so does anything unknown.
      {{"TBNX:///a,b"}, false, ""},
      {{"--helpme"}, false, ""},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    // The last row has no arguments, and front() must not be called on an empty vector.
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
    std::string out;
    EXPECT_EQ(c.answered, answerInfoArguments(c.arguments, "/opt/zl/", &out));
    // Position 0 means the answer begins with these words, so finding them further in would fail
    // the row.
    EXPECT_EQ(0u, out.find(c.starts));
  }
}

TEST(CommandLineTest, HelpNamesTheConfigurationItsKeysTheInstallationAndTheLogs) {
  std::string out;
  ASSERT_TRUE(answerInfoArguments({"--help"}, "/opt/zl/", &out));
  for (const std::string& piece :
       {std::string("/opt/zl/Resources/cfg.xml"), std::string("launchName"), std::string("cdnUrl"),
        std::string("dataUrl"), std::string("openUrl"), std::string("newDown"),
        std::string("cipherKey"), platformDataRoot() + "/Zephane/<launchName>/",
        std::string("/opt/zl/ZephaneLauncher.log"), std::string("/opt/zl/Launcher.txt")}) {
    EXPECT_NE(std::string::npos, out.find(piece)) << piece;
  }
}

}  // namespace
