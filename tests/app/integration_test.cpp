#include "app/integration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_state.h"
#include "app/edition.h"
#include "app/startup.h"
#include "platform/platform.h"
#include "tests/app/fake_window.h"
#include "tests/app/process_copies.h"
#include "tests/app/stub_command.h"
#include "tests/support/tempdir.h"

namespace {

class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blanks in the launch name put blanks in every path: the entries must quote them.
    appLaunchName = "ZephaneLauncher Global";
    launcherExeName = appLaunchName;
    displayName = editionDisplayName(appLaunchName);
    shortName = editionShortName(appLaunchName);
    editorLauncherFileName = editorLauncherName(appLaunchName);
    protocolScheme = protocolName(appLaunchName);
    buildPaths();
    mainFrame = &window_;
    displayState = Downloading;
  }
  void TearDown() override { mainFrame = nullptr; }

  std::string data() const { return home + "/.local/share"; }
  std::string uninstallRecord() const { return data() + "/Zephane/uninstall/ZephaneLauncher Global.ini"; }
  std::string freshRecord() const {
    return "[Uninstall]\nDisplayIcon=" + gameExe + "\nPublisher=" ZP_PUBLISHER_NAME
           "\nDisplayName=Zephane\nDisplayVersion=1.0.1\nInstallLocation=" + installDir +
           "\nInstallSource=" + installDir + "\nUninstallString=" + uninstallerExe + "\n";
  }
  static std::string entry(const std::string& name, const std::string& target, const std::string& folder) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=\"" + target + "\"\nPath=" +
           folder + "\n";
  }
  static bool executable(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
  }

  TempHome home_;
  const std::string& home = home_.home();
  FakeWindow window_;
};

TEST_F(IntegrationTest, FirstRunWritesShortcutsSchemeHandlerAndUninstallRecord) {
  writeTextFile(home + "/.config/mimeapps.list",
                "# mine\n[Default Applications]\ntext/html=browser.desktop\n"
                "x-scheme-handler/tbnxglobal=old.desktop\n\n[Added Associations]\n"
                "image/png=viewer.desktop;\n");

  integrateInstallation();

  const std::string editorLink = home + "/Desktop/Zephane Engine.desktop";
  const std::string gameLink = home + "/Desktop/Zephane.desktop";
  const std::string menuLink = data() + "/applications/Zephane/Zephane.desktop";
  EXPECT_EQ(entry("Zephane Engine", editorLauncherExe, editorDir), readTextFile(editorLink));
  EXPECT_EQ(entry("Zephane", launcherExe, installDir), readTextFile(gameLink));
  EXPECT_EQ(entry("Zephane", launcherExe, installDir), readTextFile(menuLink));
  EXPECT_TRUE(executable(gameLink));
  EXPECT_TRUE(executable(editorLink));

  EXPECT_EQ("[Desktop Entry]\nType=Application\nName=Zephane\nExec=\"" + launcherExe +
                "\" %u\nIcon=" + installDir + "Resources/sample.png\n"
                "MimeType=x-scheme-handler/tbnxglobal;\nNoDisplay=true\n",
            readTextFile(data() + "/applications/tbnxglobal-handler.desktop"));
  EXPECT_EQ("# mine\n[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/tbnxglobal=tbnxglobal-handler.desktop\n\n[Added Associations]\n"
            "image/png=viewer.desktop;\n",
            readTextFile(home + "/.config/mimeapps.list"));

  EXPECT_EQ(freshRecord(), readTextFile(uninstallRecord()));

  EXPECT_EQ("Resources/ptDetermine.png", window_.confirmFace);
  EXPECT_EQ(NewestFirst, displayState.load());
  EXPECT_GE(window_.repaints, 1);
  EXPECT_TRUE(window_.erased);
}

TEST_F(IntegrationTest, LaterRunKeepsTheEditorShortcutAndRebuildsTheRest) {
  integrateInstallation();
  const std::string editorLink = home + "/Desktop/Zephane Engine.desktop";
  const std::string gameLink = home + "/Desktop/Zephane.desktop";
  const std::string menuLink = data() + "/applications/Zephane/Zephane.desktop";
  writeTextFile(editorLink, "the user's own\n");
  writeTextFile(gameLink, "stale\n");
  remove(menuLink.c_str());
  writeTextFile(uninstallRecord(), readTextFile(uninstallRecord()) + "AddedByHand=1\n");

  integrateInstallation();

  EXPECT_EQ("the user's own\n", readTextFile(editorLink));
  EXPECT_EQ(entry("Zephane", launcherExe, installDir), readTextFile(gameLink));
  EXPECT_EQ(entry("Zephane", launcherExe, installDir), readTextFile(menuLink));
  EXPECT_EQ(freshRecord(), readTextFile(uninstallRecord()));
}

TEST_F(IntegrationTest, FollowsTheXdgFoldersAndCreatesMimeappsList) {
  TempDir xdg;
  setenv("XDG_DATA_HOME", (xdg / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (xdg / "config").c_str(), 1);
  writeTextFile(xdg / "config/user-dirs.dirs",
                "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");

  integrateInstallation();

  EXPECT_TRUE(fileExists(home + "/Schreibtisch/Zephane.desktop"));
  EXPECT_TRUE(fileExists(xdg / "data/applications/Zephane/Zephane.desktop"));
  EXPECT_TRUE(fileExists(xdg / "data/applications/tbnxglobal-handler.desktop"));
  EXPECT_EQ("[Default Applications]\nx-scheme-handler/tbnxglobal=tbnxglobal-handler.desktop\n",
            readTextFile(xdg / "config/mimeapps.list"));
  EXPECT_TRUE(fileExists(xdg / "data/Zephane/uninstall/ZephaneLauncher Global.ini"));
  EXPECT_FALSE(fileExists(home + "/.config/mimeapps.list"));
}

TEST_F(IntegrationTest, UnwritableRecordFolderWritesNoRecordAndChangesNothingElse) {
  writeTextFile(data() + "/Zephane", "a file where the folder would go");
  EXPECT_FALSE(registerUninstallEntry(appLaunchName, shortName, gameExe, installDir, installDir,
                                      uninstallerExe));
  integrateInstallation();
  EXPECT_EQ("a file where the folder would go", readTextFile(data() + "/Zephane"));
  EXPECT_TRUE(fileExists(home + "/Desktop/Zephane.desktop"));
  EXPECT_EQ(NewestFirst, displayState.load());
}

TEST_F(IntegrationTest, MimeappsListThatCannotBeReadIsLeftAlone) {
  // There but unreadable (for a user, typically one left behind by another owner; here a link
  // that only leads back to itself): rewriting it from nothing would lose the user's other
  // associations.
  const std::string list = home + "/.config/mimeapps.list";
  ASSERT_TRUE(platformCreateFolder(home + "/.config"));
  ASSERT_EQ(0, symlink("mimeapps.list", list.c_str()));

  EXPECT_TRUE(registerUrlProtocol(shortName, launcherExe, protocolIcon, protocolCommand,
                                  protocolScheme));
  integrateInstallation();

  struct stat st{};
  ASSERT_EQ(0, lstat(list.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(fileExists(data() + "/applications/tbnxglobal-handler.desktop"));
  EXPECT_EQ(NewestFirst, displayState.load());
}

TEST_F(IntegrationTest, SchemeHandlerFolderIsIndexedWhenTheDesktopDatabaseToolIsThere) {
  TempDir bin;
  StubCommand indexer(bin, "update-desktop-database");
  EXPECT_TRUE(registerUrlProtocol(shortName, launcherExe, protocolIcon, protocolCommand,
                                  protocolScheme));
  EXPECT_EQ("2\n-q\n" + data() + "/applications\n", readTextFile(indexer.record));  // waited for
}

TEST_F(IntegrationTest, LinkedMimeappsListIsChangedWhereItLies) {
  const std::string kept = home + "/dotfiles/mimeapps.list";
  writeTextFile(kept, "[Default Applications]\ntext/html=browser.desktop\n");
  ASSERT_TRUE(platformCreateFolder(home + "/.config"));
  ASSERT_EQ(0, symlink("../dotfiles/mimeapps.list", (home + "/.config/mimeapps.list").c_str()));

  integrateInstallation();

  struct stat st{};
  ASSERT_EQ(0, lstat((home + "/.config/mimeapps.list").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/tbnxglobal=tbnxglobal-handler.desktop\n",
            readTextFile(kept));
}

TEST_F(IntegrationTest, StopsTheInstalledGame) {
  ProcessCopy game(gameExe);
  ASSERT_TRUE(game.started());
  integrateInstallation();
  EXPECT_TRUE(game.endedWithin(std::chrono::seconds(5)));
}

TEST_F(IntegrationTest, ShortcutQuotesWhatTheDesktopWouldExpand) {
  const std::string link = home + "/Desktop/odd.desktop";
  ASSERT_TRUE(platformCreateShortcut("/opt/a b/$x\"y\\z%u`w", link, "/opt/a b"));
  EXPECT_EQ("[Desktop Entry]\nType=Application\nName=odd\n"
            "Exec=\"/opt/a b/\\\\$x\\\\\"y\\\\\\\\z%%u\\\\`w\"\nPath=/opt/a b\n",
            readTextFile(link));
}

TEST_F(IntegrationTest, RecordNameCannotLeaveItsFolder) {
  EXPECT_FALSE(platformWriteUninstallRecord("../escape", {{"A", "b"}}));
  EXPECT_FALSE(fileExists(data() + "/Zephane/escape.ini"));
}

}  // namespace
