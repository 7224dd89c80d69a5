// Where the launcher puts the user's files, read from the environment at every call.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"
#include "tests/app/stub_command.h"
#include "tests/support/tempdir.h"

namespace {

class PlatformFoldersTest : public ::testing::Test {
 protected:
  TempHome home_;
  const std::string& home = home_.home();
};

TEST_F(PlatformFoldersTest, DataRootAndProgramGroup) {
  EXPECT_EQ(home, platformUserProfile());
  EXPECT_EQ(home + "/.local/share", platformDataRoot());
  EXPECT_EQ(home + "/.local/share/applications/Zephane/", platformProgramGroupFolder("Zephane"));
  setenv("XDG_DATA_HOME", "/srv/data/", 1);
  EXPECT_EQ("/srv/data", platformDataRoot());
  setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  EXPECT_EQ(home + "/.local/share", platformDataRoot());
}

TEST_F(PlatformFoldersTest, DesktopFromUserDirs) {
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
    unlink((home + "/.config/user-dirs.dirs").c_str());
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
  char* before = getcwd(nullptr, 0);
  EXPECT_TRUE(platformSetCurrentDirectory(home_.path()));
  char* now = getcwd(nullptr, 0);
  EXPECT_EQ(home, std::string(now));
  EXPECT_FALSE(platformSetCurrentDirectory(home + "/missing"));
  EXPECT_TRUE(platformSetCurrentDirectory(before));
  free(before);
  free(now);
}

TEST(PlatformDesktopTest, OpenWithDefaultHandsTheTargetOverAsOneArgumentWithoutAShell) {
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
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(100);
    int answers = platformIsOnline() ? 1 : 0;
    if (system("ip route add unreachable default 2>/dev/null") != 0) _exit(101);
    answers |= platformIsOnline() ? 2 : 0;
    if (system("ip route del unreachable default && ip link set lo up && "
               "ip route add default dev lo") != 0)
      _exit(101);
    answers |= platformIsOnline() ? 4 : 0;
    _exit(answers);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  const int answers = WEXITSTATUS(status);
  if (answers == 100) GTEST_SKIP() << "no rights to make a network namespace";
  if (answers == 101) GTEST_SKIP() << "the ip tool is missing or refused";
  EXPECT_FALSE(answers & 1) << "no route at all";
  EXPECT_FALSE(answers & 2) << "only an unreachable default";
  EXPECT_TRUE(answers & 4) << "a default route";
}

}  // namespace
