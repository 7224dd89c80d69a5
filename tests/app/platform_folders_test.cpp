// Where the launcher puts the user's files: on Linux read from the environment at every call, on
// Windows the shell's own folders, which follow no variable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "tests/app/network_namespace.h"
#include "tests/app/stub_command.h"
#include "tests/app/user_desktop.h"
#include "tests/support/process.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"

namespace {

class PlatformFoldersTest : public ::testing::Test {
 protected:
  TempHome home_;
  const std::string& home = home_.home();
};

TEST_F(PlatformFoldersTest, DataRootAndProgramGroup) {
  if (kOnWindows) {
    // The shell's folders, whatever the home and the variables say: the fixture's home is also
    // %USERPROFILE%, and the data variable names another folder.
    setEnvironment("XDG_DATA_HOME", home + "/data");
    const ShellFolders shell = shellFolders();
    ASSERT_FALSE(shell.profile.empty());
    EXPECT_EQ(shell.profile, platformUserProfile());
    EXPECT_EQ(shell.profile + "/AppData", platformDataRoot());
    EXPECT_EQ(shell.programs + "/Zephane/", platformProgramGroupFolder("Zephane"));
    EXPECT_EQ(shell.desktop, platformDesktopFolder());
    return;
  }
  EXPECT_EQ(home, platformUserProfile());
  EXPECT_EQ(home + "/.local/share", platformDataRoot());
  EXPECT_EQ(home + "/.local/share/applications/Zephane/", platformProgramGroupFolder("Zephane"));
  setEnvironment("XDG_DATA_HOME", "/srv/data/");
  EXPECT_EQ("/srv/data", platformDataRoot());
  setEnvironment("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(home + "/.local/share", platformDataRoot());
}

TEST_F(PlatformFoldersTest, DesktopFromUserDirs) {
  ZP_SKIP_ON_WINDOWS("user-dirs.dirs: the desktop is the shell's (see DataRootAndProgramGroup)");
  struct Case {
    const char* userDirs;  // nullptr: no file
    std::string desktop;
  };
  const Case cases[] = {
      {nullptr, home + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home + "/Schreibtisch"},
      {"# c\n  XDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"/data/desk/\"\n", "/data/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", home},
      {"XDG_DESKTOP_DIR=\"relative\"\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIRX=\"/x\"\n", home + "/Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userDirs ? c.userDirs : "(none)");
    std::error_code ec;
    std::filesystem::remove(nativePath(home + "/.config/user-dirs.dirs"), ec);
    if (c.userDirs) writeTextFile(home + "/.config/user-dirs.dirs", c.userDirs);
    EXPECT_EQ(c.desktop, platformDesktopFolder());
  }
}

TEST_F(PlatformFoldersTest, CreateFolderMakesParentsAndAcceptsExisting) {
  const std::string folder = home + "/a/b/c";
  EXPECT_TRUE(platformCreateFolder(folder));
  EXPECT_TRUE(platformCreateFolder(folder + "/"));
  writeTextFile(home + "/file", "x");
  EXPECT_FALSE(platformCreateFolder(home + "/file/sub"));
  EXPECT_FALSE(platformCreateFolder(home + "/file"));
}

TEST_F(PlatformFoldersTest, ExecutableFolderAndCurrentDirectory) {
  const std::string self = platformExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.substr(0, self.rfind('/') + 1), platformExecutableFolder());
  const std::string before = utf8Path(std::filesystem::current_path());
  EXPECT_TRUE(platformSetCurrentDirectory(home_.path()));
  EXPECT_EQ(home, utf8Path(std::filesystem::current_path()));
  EXPECT_FALSE(platformSetCurrentDirectory(home + "/missing"));
  EXPECT_TRUE(platformSetCurrentDirectory(before));
}

TEST(PlatformDesktopTest, OpenWithDefaultHandsTheTargetOverAsOneArgumentWithoutAShell) {
  ZP_SKIP_ON_WINDOWS("opener command to stand in for: the shell's associations open targets");
  TempDir dir;
  StubCommand opener(dir, "xdg-open");
  // A shell would split this at the blanks, expand $HOME and run the command after ';'.
  const std::string target = "http://127.0.0.1/a b?x=$HOME&y='1';touch " + (dir / "shell-ran");
  ASSERT_TRUE(platformOpenWithDefault(target));
  EXPECT_EQ("1\n" + target + "\n", opener.arguments());
  EXPECT_FALSE(fileExists(dir / "shell-ran"));
}

// The real online check, in a network namespace of its own (a child process, so this test's own
// network stays as it is): no route, an "unreachable" default, a default route. Needs the rights
// to make a namespace and the "ip" tool; skipped without them.
TEST(PlatformNetworkTest, OnlineMeansADefaultRouteThatLeadsSomewhere) {
  ZP_SKIP_ON_WINDOWS("network namespaces to take the routes away in");
  const int child = forkChild([] {
    if (!enterOwnNetwork(false)) return 100;
    int answers = platformIsOnline() ? 1 : 0;
    if (system("ip route add unreachable default 2>/dev/null") != 0) return 101;
    answers |= platformIsOnline() ? 2 : 0;
    if (system("ip route del unreachable default && ip link set lo up && "
               "ip route add default dev lo") != 0)
      return 101;
    answers |= platformIsOnline() ? 4 : 0;
    return answers;
  });
  ASSERT_GT(child, 0);
  const int answers = waitProgram(child);
  ASSERT_GE(answers, 0) << "the child did not exit by itself";
  if (answers == 100) GTEST_SKIP() << "no rights to make a network namespace";
  if (answers == 101) GTEST_SKIP() << "the ip tool is missing or refused";
  EXPECT_FALSE(answers & 1) << "no route at all";
  EXPECT_FALSE(answers & 2) << "only an unreachable default";
  EXPECT_TRUE(answers & 4) << "a default route";
}

}  // namespace
