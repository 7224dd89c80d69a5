/*
 * Runs the installation step against a temporary home and a recording window, then reads back what
 * it left on the system and in the window. The fixture sets the edition's names and paths first,
 * because the step takes its input from those globals. Most tests split by system: on Linux they
 * compare whole files, on Windows shell links and registry values. The later tests prepare
 * something awkward beforehand, such as a linked list or a blocked folder, and check that the step
 * still finishes or leaves the user's data as it was.
 */
#include "app/integration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/app_state.h"
#include "platform/platform.h"
#include "tests/app/edition_names.h"
#include "tests/app/fake_window.h"
#include "tests/app/process_copies.h"
#include "tests/app/stub_command.h"
#include "tests/app/user_desktop.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"

namespace {

class IntegrationTest : public ::testing::Test {
 protected:
  // The members are constructed before this runs, so the temporary home already exists when
  // nameEdition builds the paths.
  void SetUp() override {
    // Blanks in the launch name put blanks in every path: the entries must quote them.
    nameEdition("ZephaneLauncher Global");
    mainFrame = &window_;
    // Starting from another state makes a later NewestFirst evidence that the step itself set it.
    displayState = Downloading;
    trail_ = std::make_unique<DesktopTrail>();
    places_ = desktopPlaces();
  }
  void TearDown() override {
    // window_ goes away with the fixture, so the global pointer must not outlast the test.
    mainFrame = nullptr;
    trail_.reset();
  }

  std::string data() const { return home + "/.local/share"; }
  std::string uninstallRecord() const { return data() + "/Zephane/uninstall/ZephaneLauncher Global.ini"; }
  // The whole expected file, in the order the Linux record is written. A missing, added or moved
  // line therefore fails the comparison.
  std::string freshRecord() const {
    return "[Uninstall]\nDisplayIcon=" + gameExe + "\nPublisher=" ZP_PUBLISHER_NAME
           "\nDisplayName=Zephane\nDisplayVersion=1.0.1\nInstallLocation=" + installDir +
           "\nInstallSource=" + installDir + "\nUninstallString=" + uninstallerExe + "\n";
  }
  // Expected text of a shortcut file. The target is put between quotes unchanged, so this suits
  // paths with blanks but not ones with characters that need escaping, such as $ or a backslash.
  static std::string entry(const std::string& name, const std::string& target, const std::string& folder) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=\"" + target + "\"\nPath=" +
           folder + "\n";
  }
  // Octal 0100 is the owner's execute bit.
  static bool executable(const std::string& path) { return fileMode(path) & 0100; }
  // is_symlink looks at the link itself and does not follow it, so a link that leads nowhere or
  // back to itself still counts. The error_code form reports failure as false instead of throwing.
  static bool isLink(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_symlink(nativePath(path), ec);
  }

  // Windows: a shortcut read back as "target | working folder", as the system spells them.
  static std::string shortcut(const std::string& linkPath) {
    const ShellLink link = readShellLink(linkPath);
    // The fallback text cannot equal anything startsIn() builds, so an unreadable link fails the
    // comparison and shows why.
    return link.ok ? link.target + " | " + link.workFolder : "(no shortcut)";
  }
  // The expected counterpart of shortcut(); both must join the two paths with the same separator.
  static std::string startsIn(const std::string& target, const std::string& folder) {
    return windowsPath(target) + " | " + windowsPath(folder);
  }
  // Windows: the uninstall record as it should be after every run, by value name.
  std::vector<std::pair<std::string, std::string>> freshRecordValues() const {
    // Comparing vectors depends on order, so these rows stand in order of value name, unlike the
    // lines of freshRecord().
    return {{"DisplayIcon", windowsPath(gameExe)},
            {"DisplayName", "Zephane"},
            {"DisplayVersion", "1.0.1"},
            {"InstallLocation", windowsPath(installDir)},
            {"InstallSource", windowsPath(installDir)},
            {"Publisher", ZP_PUBLISHER_NAME},
            {"UninstallString", windowsPath(uninstallerExe)}};
  }

  TempHome home_;
  // Bound to a string inside home_, so home_ has to be declared, and thus constructed, before it.
  const std::string& home = home_.home();
  FakeWindow window_;
  std::unique_ptr<DesktopTrail> trail_;  // Windows: the user's real desktop, this test's alone
  DesktopPlaces places_;                 // Windows: where the step writes
};

TEST_F(IntegrationTest, FirstRunWritesShortcutsSchemeHandlerAndUninstallRecord) {
  // What the user and an earlier handler of the scheme left: Linux keeps the associations in one
  // list file, Windows in the scheme's key (an old command of ours, another verb of the user's).
  if (kOnWindows) {
    ASSERT_TRUE(writeUserText(places_.schemeKey + "\\shell\\open\\command", "",
                              "\"C:\\old\\old.exe\" \"%1\""));
    // This verb must survive the step, while the open command above must be replaced.
    ASSERT_TRUE(writeUserText(places_.schemeKey + "\\shell\\edit\\command", "",
                              "editor.exe \"%1\""));
  } else {
    // Only the tbnxglobal line may change. The comment, the other association and the second
    // section are there to show that the rest is kept byte for byte. The scheme TBNXGlobal appears
    // in lower case here.
    writeTextFile(home + "/.config/mimeapps.list",
                  "# mine\n[Default Applications]\ntext/html=browser.desktop\n"
                  "x-scheme-handler/tbnxglobal=old.desktop\n\n[Added Associations]\n"
                  "image/png=viewer.desktop;\n");
  }

  integrateInstallation();

  if (kOnWindows) {
    EXPECT_EQ(startsIn(editorLauncherExe, editorDir), shortcut(places_.editorLink));
    EXPECT_EQ(startsIn(launcherExe, installDir), shortcut(places_.gameLink));
    EXPECT_EQ(startsIn(launcherExe, installDir), shortcut(places_.menuLink));

    const std::string& scheme = places_.schemeKey;
    EXPECT_EQ("Zephane", readUserText(scheme, ""));
    EXPECT_EQ(windowsPath(launcherExe), readUserText(scheme, "URL Protocol"));
    // The launcher's own icon, the first (and only) one of its program file.
    EXPECT_EQ(windowsPath(launcherExe) + ",0", readUserText(scheme + "\\DefaultIcon", ""));
    // The quotes around %1 keep a URL containing blanks together as one argument.
    EXPECT_EQ("\"" + windowsPath(launcherExe) + "\" \"%1\"",
              readUserText(scheme + "\\shell\\open\\command", ""));
    EXPECT_EQ("editor.exe \"%1\"", readUserText(scheme + "\\shell\\edit\\command", ""));

    EXPECT_EQ(freshRecordValues(), readUserValues(places_.recordKey));
  } else {
    // The editor's shortcut carries the edition's display name, the game's two carry its short
    // name.
    const std::string editorLink = home + "/Desktop/Zephane Engine.desktop";
    const std::string gameLink = home + "/Desktop/Zephane.desktop";
    const std::string menuLink = data() + "/applications/Zephane/Zephane.desktop";
    EXPECT_EQ(entry("Zephane Engine", editorLauncherExe, editorDir), readTextFile(editorLink));
    EXPECT_EQ(entry("Zephane", launcherExe, installDir), readTextFile(gameLink));
    EXPECT_EQ(entry("Zephane", launcherExe, installDir), readTextFile(menuLink));
    // Many Linux desktops refuse to start a desktop entry from the desktop unless it is
    // executable.
    EXPECT_TRUE(executable(gameLink));
    EXPECT_TRUE(executable(editorLink));

    // %u stands outside the quotes because the desktop replaces it with the URL, and field codes
    // do not belong inside a quoted argument. NoDisplay keeps this entry out of the menus, where
    // the game already has its own.
    EXPECT_EQ("[Desktop Entry]\nType=Application\nName=Zephane\nExec=\"" + launcherExe +
                  "\" %u\nIcon=" + installDir + "Resources/sample.png\n"
                  "MimeType=x-scheme-handler/tbnxglobal;\nNoDisplay=true\n",
              readTextFile(data() + "/applications/tbnxglobal-handler.desktop"));
    EXPECT_EQ("# mine\n[Default Applications]\ntext/html=browser.desktop\n"
              "x-scheme-handler/tbnxglobal=tbnxglobal-handler.desktop\n\n[Added Associations]\n"
              "image/png=viewer.desktop;\n",
              readTextFile(home + "/.config/mimeapps.list"));

    EXPECT_EQ(freshRecord(), readTextFile(uninstallRecord()));
  }

  EXPECT_EQ("Resources/ptDetermine.png", window_.confirmFace);
  // Checked straight after the call, so the step has to set the final state before it returns.
  EXPECT_EQ(NewestFirst, displayState.load());
  EXPECT_GE(window_.repaints, 1);
  EXPECT_TRUE(window_.erased);
}

TEST_F(IntegrationTest, LaterRunKeepsTheEditorShortcutAndRebuildsTheRest) {
  integrateInstallation();
  if (kOnWindows) {
    // Text no shortcut would contain, so a rewrite shows at once: it must remain in the editor's
    // link and vanish from the game's.
    writeTextFile(places_.editorLink, "the user's own\n");
    writeTextFile(places_.gameLink, "stale\n");
    std::error_code ec;
    // One link is altered and the other removed, covering both ways a shortcut can need
    // rebuilding.
    ASSERT_TRUE(std::filesystem::remove(nativePath(places_.menuLink), ec));
    // An extra value and an extra subkey show that the record is replaced as a whole; merging the
    // new values in would leave both behind.
    ASSERT_TRUE(writeUserText(places_.recordKey, "AddedByHand", "1"));
    ASSERT_TRUE(writeUserText(places_.recordKey + "\\Extra", "", "by hand"));

    integrateInstallation();

    EXPECT_EQ("the user's own\n", readTextFile(places_.editorLink));
    EXPECT_EQ(startsIn(launcherExe, installDir), shortcut(places_.gameLink));
    EXPECT_EQ(startsIn(launcherExe, installDir), shortcut(places_.menuLink));
    EXPECT_EQ(freshRecordValues(), readUserValues(places_.recordKey));
    EXPECT_FALSE(userKeyExists(places_.recordKey + "\\Extra"));
    return;
  }
  const std::string editorLink = home + "/Desktop/Zephane Engine.desktop";
  const std::string gameLink = home + "/Desktop/Zephane.desktop";
  const std::string menuLink = data() + "/applications/Zephane/Zephane.desktop";
  writeTextFile(editorLink, "the user's own\n");
  writeTextFile(gameLink, "stale\n");
  remove(menuLink.c_str());
  // Appended to an otherwise correct record, so updating only the known keys would leave this line
  // and fail the comparison.
  writeTextFile(uninstallRecord(), readTextFile(uninstallRecord()) + "AddedByHand=1\n");

  integrateInstallation();

  EXPECT_EQ("the user's own\n", readTextFile(editorLink));
  EXPECT_EQ(entry("Zephane", launcherExe, installDir), readTextFile(gameLink));
  EXPECT_EQ(entry("Zephane", launcherExe, installDir), readTextFile(menuLink));
  EXPECT_EQ(freshRecord(), readTextFile(uninstallRecord()));
}

TEST_F(IntegrationTest, FollowsTheXdgFoldersAndCreatesMimeappsList) {
  ZP_SKIP_ON_WINDOWS("XDG folders: its desktop and program menu are the shell's, which no "
                     "variable moves");
  TempDir xdg;
  // Set after SetUp has fixed the installation paths, so what is tested is that the step looks
  // these folders up when it runs.
  setEnvironment("XDG_DATA_HOME", xdg / "data");
  setEnvironment("XDG_CONFIG_HOME", xdg / "config");
  // The desktop folder has a localized name here and is given relative to $HOME, which must be
  // expanded: the shortcut is expected in Schreibtisch under the test's home.
  writeTextFile(xdg / "config/user-dirs.dirs",
                "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");

  integrateInstallation();

  EXPECT_TRUE(fileExists(home + "/Schreibtisch/Zephane.desktop"));
  EXPECT_TRUE(fileExists(xdg / "data/applications/Zephane/Zephane.desktop"));
  EXPECT_TRUE(fileExists(xdg / "data/applications/tbnxglobal-handler.desktop"));
  // With no list to start from, the new one holds just the section heading and this association.
  EXPECT_EQ("[Default Applications]\nx-scheme-handler/tbnxglobal=tbnxglobal-handler.desktop\n",
            readTextFile(xdg / "config/mimeapps.list"));
  EXPECT_TRUE(fileExists(xdg / "data/Zephane/uninstall/ZephaneLauncher Global.ini"));
  EXPECT_FALSE(fileExists(home + "/.config/mimeapps.list"));
}

TEST_F(IntegrationTest, UnwritableRecordFolderWritesNoRecordAndChangesNothingElse) {
  if (kOnWindows) {
    // The record's key is there, and the user may read it but not change or remove it.
    ReadOnlyUserKey record(places_.recordKey, "Kept", "from before");
    if (!record.enforced())
      GTEST_SKIP() << "this system lets a key that may only be read be removed";
    // Called directly first to see the failure reported; the full step below must then get past
    // the same failure and still reach NewestFirst.
    EXPECT_FALSE(registerUninstallEntry(appLaunchName, shortName, gameExe, installDir, installDir,
                                        uninstallerExe));
    integrateInstallation();
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Kept", "from before"}}),
              readUserValues(places_.recordKey));
    EXPECT_EQ(startsIn(launcherExe, installDir), shortcut(places_.gameLink));
    EXPECT_EQ(NewestFirst, displayState.load());
    return;
  }
  // A plain file with the folder's name stops the uninstall folder from being created beneath it,
  // even for root, whom permission bits would not stop.
  writeTextFile(data() + "/Zephane", "a file where the folder would go");
  EXPECT_FALSE(registerUninstallEntry(appLaunchName, shortName, gameExe, installDir, installDir,
                                      uninstallerExe));
  integrateInstallation();
  EXPECT_EQ("a file where the folder would go", readTextFile(data() + "/Zephane"));
  EXPECT_TRUE(fileExists(home + "/Desktop/Zephane.desktop"));
  EXPECT_EQ(NewestFirst, displayState.load());
}

TEST_F(IntegrationTest, MimeappsListThatCannotBeReadIsLeftAlone) {
  ZP_SKIP_ON_WINDOWS("list file of URL schemes: they are keys of the user's registry");
  // There but unreadable (for a user, typically one left behind by another owner; here a link
  // that only leads back to itself): rewriting it from nothing would lose the user's other
  // associations.
  const std::string list = home + "/.config/mimeapps.list";
  ASSERT_TRUE(platformCreateFolder(home + "/.config"));
  // The relative target is resolved in the link's own folder, so it names the link itself and
  // opening it fails.
  ASSERT_TRUE(makeSymlink("mimeapps.list", list));

  // Registration still counts as successful, since the handler entry is written even though the
  // list cannot be updated.
  EXPECT_TRUE(registerUrlProtocol(shortName, launcherExe, protocolIcon, protocolCommand,
                                  protocolScheme));
  integrateInstallation();

  // Replacing the list with a fresh file would have turned the link into a regular file.
  EXPECT_TRUE(isLink(list));
  EXPECT_TRUE(fileExists(data() + "/applications/tbnxglobal-handler.desktop"));
  EXPECT_EQ(NewestFirst, displayState.load());
}

TEST_F(IntegrationTest, SchemeHandlerFolderIsIndexedWhenTheDesktopDatabaseToolIsThere) {
  ZP_SKIP_ON_WINDOWS("desktop database to index: the shell reads the scheme's keys itself");
  TempDir bin;
  StubCommand indexer(bin, "update-desktop-database");
  EXPECT_TRUE(registerUrlProtocol(shortName, launcherExe, protocolIcon, protocolCommand,
                                  protocolScheme));
  // The stub's record holds the argument count, then each argument on its own line: two of them,
  // -q and the folder.
  EXPECT_EQ("2\n-q\n" + data() + "/applications\n", readTextFile(indexer.record));  // waited for
}

TEST_F(IntegrationTest, LinkedMimeappsListIsChangedWhereItLies) {
  ZP_SKIP_ON_WINDOWS("list file of URL schemes: they are keys of the user's registry");
  const std::string kept = home + "/dotfiles/mimeapps.list";
  writeTextFile(kept, "[Default Applications]\ntext/html=browser.desktop\n");
  ASSERT_TRUE(platformCreateFolder(home + "/.config"));
  // Relative to .config, where the link lies, so it leads to the file in dotfiles.
  ASSERT_TRUE(makeSymlink("../dotfiles/mimeapps.list", home + "/.config/mimeapps.list"));

  integrateInstallation();

  // Renaming a new file over the list would pass a check of its text but destroy the link, so both
  // the link and the file behind it are examined.
  EXPECT_TRUE(isLink(home + "/.config/mimeapps.list"));
  EXPECT_EQ("[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/tbnxglobal=tbnxglobal-handler.desktop\n",
            readTextFile(kept));
}

TEST_F(IntegrationTest, StopsTheInstalledGame) {
  ProcessCopy game(gameExe);
  ASSERT_TRUE(game.started());
  integrateInstallation();
  // The step may return before the process is fully gone, hence a time limit instead of an
  // immediate check.
  EXPECT_TRUE(game.endedWithin(std::chrono::seconds(5)));
}

TEST_F(IntegrationTest, ShortcutQuotesWhatTheDesktopWouldExpand) {
  ZP_SKIP_ON_WINDOWS("desktop entry to quote: a shell link holds its target as a path");
  const std::string link = home + "/Desktop/odd.desktop";
  ASSERT_TRUE(platformCreateShortcut("/opt/a b/$x\"y\\z%u`w", link, "/opt/a b"));
  // Two layers of escaping apply. Quoting for Exec puts a backslash before $, ", ` and the
  // backslash itself, then the entry's string rules double every backslash. So $x becomes \$x and
  // then \\$x, while the single backslash before z ends up as four. A percent sign is doubled so
  // that %u is not taken for a URL field. Path is not quoted and keeps its blank as it is.
  EXPECT_EQ("[Desktop Entry]\nType=Application\nName=odd\n"
            "Exec=\"/opt/a b/\\\\$x\\\\\"y\\\\\\\\z%%u\\\\`w\"\nPath=/opt/a b\n",
            readTextFile(link));
}

TEST_F(IntegrationTest, RecordNameCannotLeaveItsFolder) {
  if (kOnWindows) {
    // Windows accepts either slash as a separator in paths, so both spellings are tried.
    for (const char* key : {"../escape", "..\\escape"}) {
      SCOPED_TRACE(key);
      EXPECT_FALSE(platformWriteUninstallRecord(key, {{"A", "b"}}));
    }
    // Records lie one level further down, under Uninstall, so a name that climbed out would create
    // its key here.
    EXPECT_FALSE(userKeyExists("Software\\Microsoft\\Windows\\CurrentVersion\\escape"));
    return;
  }
  EXPECT_FALSE(platformWriteUninstallRecord("../escape", {{"A", "b"}}));
  // Records lie in data()/Zephane/uninstall, so "../escape" would end up at this path.
  EXPECT_FALSE(fileExists(data() + "/Zephane/escape.ini"));
}

}  // namespace
