// Where the launcher finds its Resources/ and writes its own files, in the build folder's
// portable layout and in the layout `cmake --install` makes.
#include "app/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/app/user_desktop.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"

namespace {

struct Case {
  const char* name;
  std::vector<const char*> configs;  // cfg.xml files that exist, relative to the home
  const char* executable;            // the executable's folder, relative to the home
  const char* resources;             // expected, relative to the home
  const char* writable;              // expected, relative to the home
};

// A folder of the expected answers: relative to the home, where ".local/share/" stands for the
// user's data root (Windows: the profile's real AppData, which no variable moves).
std::string expectedFolder(const std::string& root, const std::string& relative) {
  const std::string data = ".local/share/";
  if (!kOnWindows || relative.rfind(data, 0) != 0) return root + relative;
  return shellFolders().profile + "/AppData/" + relative.substr(data.size());
}

TEST(LauncherFoldersTest, PortableBeforeInstalled) {
  // Windows: the installed layout makes its writable folder in the user's real AppData; it goes
  // again once empty, if this test made it.
  DesktopLock lock;
  struct RemovedIfMade {
    std::string folder;
    bool made;
    ~RemovedIfMade() {
      std::error_code ec;
      if (made) std::filesystem::remove(nativePath(folder), ec);
    }
  };
  std::error_code ec;
  const std::string userData = expectedFolder("", ".local/share/Zephane");
  const bool made = kOnWindows && !std::filesystem::exists(nativePath(userData), ec);
  const RemovedIfMade userDataTrail{userData, made};
  const Case cases[] = {
      {"portable", {"app/Resources/cfg.xml"}, "app/", "app/", "app/"},
      {"installed", {"usr/share/zephane/Resources/cfg.xml"}, "usr/bin/", "usr/share/zephane/",
       ".local/share/Zephane/"},
      // A copy of Resources/ beside an installed launcher wins: it is what the user edited.
      {"both",
       {"usr/bin/Resources/cfg.xml", "usr/share/zephane/Resources/cfg.xml"},
       "usr/bin/", "usr/bin/", "usr/bin/"},
      // Nothing anywhere: the folder where a user would put it, for the error to name.
      {"none", {}, "usr/bin/", "usr/bin/", "usr/bin/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string root = home.home() + "/";
    std::filesystem::create_directories(root + c.executable);
    for (const char* config : c.configs) ASSERT_TRUE(writeTextFile(root + config, "<Launch/>"));
    const LauncherFolders folders = launcherFolders(root + c.executable);
    EXPECT_EQ(expectedFolder(root, c.resources), folders.resources);
    EXPECT_EQ(expectedFolder(root, c.writable), folders.writable);
    EXPECT_TRUE(std::filesystem::is_directory(nativePath(folders.writable)))
        << "pf.txt needs its folder";
  }
}

}  // namespace
