// The Windows launcher window, run from Linux: the test build ZephaneLauncherFake.exe of a Windows
// build folder, started under Wine on a virtual display against nginx on 127.0.0.1 serving a
// small release made by zpMake, looked at through screenshots and clicked with xdotool. Each
// display state it reaches is saved as windows-<state>.png under <build>/screenshots/.
//
// The Windows build folder is $ZP_WINDOWS_BUILD_DIR, else build/windows in the source tree;
// without its launcher, or without Wine, the tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "tests/engine/update/update_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/tempdir.h"
#include "tests/window/screen.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace screen;

const std::string kShots = std::string(ZP_BINARY_DIR) + "/screenshots/";

std::string windowsBin() {
  const char* build = getenv("ZP_WINDOWS_BUILD_DIR");
  return std::string(build && *build ? build : ZP_SOURCE_DIR "/build/windows") + "/bin/";
}

// The skip's reason, or "" when the Windows launcher can run here.
std::string missing() {
  for (const char* file : {"ZephaneLauncherFake.exe", "zephane.dll"}) {
    if (!fs::exists(windowsBin() + file)) return windowsBin() + file;
  }
  if (run({"sh", "-c", "command -v wine && command -v wineserver"}, environmentWith({})) != 0)
    return "wine";
  return "";
}

// Drive Z: of every Wine prefix is the Linux root.
std::string windowsPath(const std::string& unixPath) { return "Z:" + unixPath; }

// A Wine prefix kept in this build folder, so that it is made only once (that takes a quarter of
// a minute): no Mono or Gecko are offered for it, and its windows are left unmanaged, since no
// window manager runs on the virtual display (closing a managed window waits a second for one).
// The object ends every process of the prefix when it goes: they are all the test's.
class Wine {
 public:
  explicit Wine(const std::string& display)
      : prefix_(std::string(ZP_BINARY_DIR) + "/wine-window") {
    env_ = environmentWith({{"WINEPREFIX", prefix_},
                            {"WINEDEBUG", "-all"},
                            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                            {"WINEARCH", "win64"},
                            {"DISPLAY", display},
                            {"WAYLAND_DISPLAY", ""}});
  }
  ~Wine() { run({"wineserver", "-k"}, env_); }

  // Makes the prefix unless a whole one is there. False when Wine cannot make it.
  bool ready() {
    const std::string done = prefix_ + "/zp-prefix-ready";
    if (fs::exists(done)) return true;
    std::error_code ignored;
    fs::remove_all(prefix_, ignored);
    if (run({"wineboot", "--init"}, env_) != 0) return false;
    if (run({"wine", "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N",
             "/f"},
            env_) != 0)
      return false;
    run({"wineserver", "-w"}, env_);
    return writeTextFile(done, "");
  }

  const std::string& prefix() const { return prefix_; }
  const std::vector<std::string>& env() const { return env_; }

 private:
  std::string prefix_;
  std::vector<std::string> env_;
};

// One launcher in the portable layout (the executable, zephane.dll and Resources/ in one folder)
// under a name of its own, so that its installation folder in the shared prefix is its own too.
class WindowsLauncher : public WindowedProcess {
 public:
  WindowsLauncher(const TempDir& dir, Wine& wine, const std::string& cdnUrl)
      : WindowedProcess(dir.path(), kShots, "windows-", 90s), wine_(wine) {
    static int count = 0;
    name_ = "ZpWineTest" + std::to_string(getpid()) + "-" + std::to_string(++count);
    app_ = dir / "app/";
    fs::create_directories(app_ + "Resources");
    fs::copy_file(windowsBin() + "ZephaneLauncherFake.exe", app_ + name_ + ".exe");
    fs::copy_file(windowsBin() + "zephane.dll", app_ + "zephane.dll");
    for (const auto& e : fs::directory_iterator(std::string(ZP_SOURCE_DIR) + "/Resources")) {
      if (e.path().extension() == ".png")
        fs::copy_file(e.path(), app_ + "Resources/" + e.path().filename().string());
    }
    linkUrl_ = cdnUrl + "welcome.html";
    writeTextFile(app_ + "Resources/cfg.xml",
                  "<?xml version=\"1.0\"?>\n<Launch>\n"
                  "\t<Pair key=\"launchName\" value=\"" + name_ + "\"/>\n"
                  "\t<Pair key=\"cdnUrl\" value=\"" + cdnUrl + "\"/>\n"
                  "\t<Pair key=\"dataUrl\" value=\"127.0.0.1\"/>\n"
                  "\t<Pair key=\"openUrl\" value=\"" + linkUrl_ + "\"/>\n"
                  "\t<Pair key=\"newDown\" value=\"1\"/>\n</Launch>\n");
    env_ = wine.env();
    env_.push_back("ZP_FAKE_OPEN_FILE=" + windowsPath(dir / "opened.txt"));
  }

  ~WindowsLauncher() {
    stop();
    // The prefix outlives the test; the installation does not.
    std::error_code ignored;
    if (!installDir().empty()) fs::remove_all(installDir(), ignored);
  }

  void removeConfig() { fs::remove(app_ + "Resources/cfg.xml"); }

  bool start() { return spawnWindowed({"wine", app_ + name_ + ".exe"}, name_); }

  std::string log() const { return readTextFile(app_ + "ZephaneLauncher.log"); }

  const std::string& app() const { return app_; }
  const std::string& linkUrl() const { return linkUrl_; }
  // The installation folder in the prefix: the profile's AppData, whatever the user is called.
  std::string installDir() const {
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(wine_.prefix() + "/drive_c/users", ec)) {
      const fs::path folder = user.path() / "AppData/Zephane" / name_;
      if (fs::is_directory(folder)) return folder.string() + "/";
    }
    return "";
  }

 private:
  Wine& wine_;
  std::string name_;
  std::string app_;
  std::string linkUrl_;
};

// A release of incompressible bytes in dir/served/, made by zpMake and served by nginx at rate
// bytes a second, so that a download lasts long enough to be looked at.
updatetest::Tree serveRelease(const TempDir& dir, int files, int seed) {
  updatetest::Tree input;
  for (int i = 0; i < files; ++i)
    input["data/part" + std::to_string(i) + ".bin"] = updatetest::noiseBytes(128 * 1024, seed + i);
  input["readme.txt"] = updatetest::textBytes(2000, seed);
  updatetest::writeTree(dir / "input/", input);
  fs::create_directories(dir / "served/");
  updatetest::makeRelease(dir / "input/", dir / "served/", "r1", false);
  return input;
}

}  // namespace

// Every test has a display of its own and the prefix on it.
class WineLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string what = missing(); !what.empty()) {
      GTEST_SKIP() << "no Windows launcher to run: " << what;
    }
    ASSERT_TRUE(x_.start()) << "Xvfb did not start";
    wine_ = std::make_unique<Wine>(x_.display());
    ASSERT_TRUE(wine_->ready()) << "wine could not make its prefix";
  }

  Wine& wine() { return *wine_; }

 private:
  Xvfb x_;
  std::unique_ptr<Wine> wine_;  // goes before the display it runs on
};

TEST_F(WineLauncherTest, ChecksDownloadsAndConfirmOpensTheLink) {
  TempDir dir;
  const updatetest::Tree input = serveRelease(dir, 12, 1);
  // The manifest trickles in over a few seconds, which holds the window in Checking; the
  // packages come slowly enough to catch the bar on its way.
  NginxOptions slow;
  slow.limitRate = 96 * 1024;
  slow.extraConfig = "location = /update.xml { limit_rate 100; }";
  NginxServer nginx(dir / "served/", slow);
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  updatetest::ManifestValues values;
  values.maxRun = 2;
  values.downloadTimeout = 60;
  updatetest::writeManifest(dir / "served/", nginx.url(), "r1", values);

  WindowsLauncher launcher(dir, wine(), nginx.url());
  ASSERT_TRUE(launcher.start());
  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::Checking, &shot)) << "never showed Checking";
  EXPECT_GT(shot.count(539, 1, 60, 32, kCross), 0) << "no close button while checking";

  ASSERT_TRUE(launcher.waitFor(Seen::Downloading, &shot,
                               [](const Shot& s) { return s.fillExtent() >= 24; }))
      << "never showed Downloading with a few percent done\n" << launcher.errors();
  // The fill starts at the bar's left end and ends inside the track; the track shows after it.
  const int extent = shot.fillExtent();
  EXPECT_LE(extent, 552);
  if (extent < 540) {
    EXPECT_TRUE(shot.is(24 + extent + 4, 258, kTrack));
  }
  // The figures are drawn: light pixels of the percent at the bar's right end, of the speed
  // after its label.
  EXPECT_GT(shot.count(480, 290, 80, 19, kText), 10) << "no percent figure";
  EXPECT_GT(shot.count(310, 169, 100, 19, kText), 10) << "no speed figure";

  ASSERT_TRUE(launcher.waitFor(Seen::NewestFirst, &shot)) << "never showed NewestFirst\n"
                                                          << launcher.errors();
  EXPECT_GT(shot.count(230, 250, 140, 40, kConfirm), 1500) << "not the ready face";
  EXPECT_EQ(shot.fillExtent(), 0);
  EXPECT_GT(shot.count(539, 1, 60, 32, kCross), 0);
  EXPECT_EQ(updatetest::installedTree(launcher.installDir()), input);

  ASSERT_TRUE(launcher.click(300, 270));
  ASSERT_TRUE(launcher.waitExit(30s)) << "the launcher did not end after confirm";
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_EQ(readTextFile(dir / "opened.txt"), launcher.linkUrl() + "\n");
}

TEST_F(WineLauncherTest, CloseDuringTheDownloadEndsTheLauncher) {
  TempDir dir;
  const updatetest::Tree input = serveRelease(dir, 16, 50);
  NginxOptions slow;
  slow.limitRate = 32 * 1024;
  NginxServer nginx(dir / "served/", slow);
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  updatetest::ManifestValues values;
  values.maxRun = 2;
  values.downloadTimeout = 120;
  updatetest::writeManifest(dir / "served/", nginx.url(), "r1", values);

  WindowsLauncher launcher(dir, wine(), nginx.url());
  ASSERT_TRUE(launcher.start());
  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::Downloading, &shot)) << "never showed Downloading\n"
                                                          << launcher.errors();
  // The engine's threads are at work when the window goes; the process ends all the same, after
  // sending the stored exit report. Wine takes about a second more than the program to end a
  // process that had a window.
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(launcher.click(569, 17));
  ASSERT_TRUE(launcher.waitExit(5s)) << "the launcher did not end within 5 s of close";
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_FALSE(fileExists(launcher.app() + "pf.txt"));
  EXPECT_FALSE(fileExists(dir / "opened.txt"));
  // The stop abandons transfers in their temporary files: every file in place is whole.
  for (const auto& [path, contents] : updatetest::installedTree(launcher.installDir())) {
    if (path.rfind(".zpdownload/", 0) == 0) continue;
    SCOPED_TRACE(path);
    ASSERT_TRUE(input.count(path));
    EXPECT_EQ(input.at(path), contents);
  }
}

// The reason line is the one text the window draws with a font rather than the skin's pictures:
// it must show in Chinese, the default edition's language.
TEST_F(WineLauncherTest, MissingConfigurationShowsItsReasonAndTheFaceDrags) {
  TempDir dir;
  WindowsLauncher launcher(dir, wine(), "http://127.0.0.1:9/");
  launcher.removeConfig();
  ASSERT_TRUE(launcher.start());
  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::UpdateFailed, &shot)) << launcher.errors();
  EXPECT_GT(shot.count(20, 212, 560, 26, kText), 20) << "no reason line";
  EXPECT_NE(std::string::npos, launcher.errors().find("update failed: configuration"))
      << launcher.errors();
  EXPECT_NE(std::string::npos, launcher.log().find("Resources/cfg.xml"));

  // Dragging the face with the left button moves the window by the pointer's way.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  ASSERT_TRUE(launcher.position(&x0, &y0));
  ASSERT_TRUE(launcher.drag(100, 150, -80, -60));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(launcher.position(&x1, &y1));
  EXPECT_EQ(x1 - x0, -80);
  EXPECT_EQ(y1 - y0, -60);

  ASSERT_TRUE(launcher.click(569, 17));
  ASSERT_TRUE(launcher.waitExit(5s)) << "the launcher did not end within 5 s of close";
  EXPECT_EQ(launcher.exitStatus(), 0);
}

TEST_F(WineLauncherTest, VersionAnswersWithoutAWindow) {
  // No display at all: the answer must not need one.
  std::vector<std::string> env = wine().env();
  std::erase_if(env, [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; });
  std::string out;
  EXPECT_EQ(0, run({"wine", windowsBin() + "ZephaneLauncherFake.exe", "--version"}, env, &out));
  EXPECT_EQ(0u, out.find("ZephaneLauncher ")) << out;
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
}
