// The real launcher window on a virtual display: started against nginx on 127.0.0.1 serving a
// small release made by zpMake, looked at through screenshots and clicked with xdotool. Each
// display state it reaches is saved under <build>/screenshots/ for people to look at.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/update/update_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/tempdir.h"
#include "tests/window/screen.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace screen;

const std::string kBin = std::string(ZP_BINARY_DIR) + "/bin/";
const std::string kShots = std::string(ZP_BINARY_DIR) + "/screenshots/";

// A port of 127.0.0.1 that nothing listens on: taken from the system, then let go.
std::string closedPortUrl() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// The launcher is built only with the window; without it there is nothing to look at. The tests
// start its test build, whose online check and opener are platform/fake's.
bool launcherBuilt() { return fs::exists(kBin + "ZephaneLauncherFake"); }

// One launcher in the portable layout (executable, its library and
// Resources/ in one folder) under its own name, so that parallel tests never see another copy
// of it, with a home of its own.
class Launcher : public WindowedProcess {
 public:
  Launcher(const TempDir& dir, const std::string& display, const std::string& cdnUrl,
           std::map<std::string, std::string> env, bool withSkin = true)
      : WindowedProcess(dir.path(), kShots, "", 60s), dir_(dir) {
    name_ = "ZpWindowTest" + std::to_string(getpid());
    app_ = dir / "app/";
    fs::create_directories(app_ + "Resources");
    fs::copy_file(kBin + "ZephaneLauncherFake", app_ + name_);
    fs::permissions(app_ + name_, fs::perms::owner_all, fs::perm_options::add);
    fs::copy_file(kBin + "libzephane.so.0", app_ + "libzephane.so.0");
    for (const auto& e : fs::directory_iterator(std::string(ZP_SOURCE_DIR) + "/Resources")) {
      if (withSkin && e.path().extension() == ".png") {
        fs::copy_file(e.path(), app_ + "Resources/" + e.path().filename().string());
      }
    }
    linkUrl_ = cdnUrl + "welcome.html";
    writeConfig(cdnUrl);
    fs::create_directories(dir / "home");
    std::string lsan = getenv("LSAN_OPTIONS")
                           ? getenv("LSAN_OPTIONS")
                           : "suppressions=" + std::string(ZP_SOURCE_DIR) + "/tests/lsan.supp";
    env["DISPLAY"] = display;
    env["HOME"] = dir / "home";
    env["XDG_DATA_HOME"] = dir / "home/.local/share";
    env["XDG_CONFIG_HOME"] = dir / "home/.config";
    env["XDG_RUNTIME_DIR"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    env["LSAN_OPTIONS"] = lsan;
    env["ZP_FAKE_OPEN_FILE"] = dir / "opened.txt";
    env_ = environmentWith(env);
  }

  // The launch configuration, its content server at cdnUrl (and the publisher keys it trusts);
  // the retry button reads it again.
  void writeConfig(const std::string& cdnUrl, const std::string& trustedKeys = "") {
    writeTextFile(app_ + "Resources/cfg.xml",
                  "<?xml version=\"1.0\"?>\n<Launch>\n"
                  "\t<Pair key=\"launchName\" value=\"" + name_ + "\"/>\n"
                  "\t<Pair key=\"cdnUrl\" value=\"" + cdnUrl + "\"/>\n"
                  "\t<Pair key=\"dataUrl\" value=\"127.0.0.1\"/>\n"
                  "\t<Pair key=\"openUrl\" value=\"" + linkUrl_ + "\"/>\n" +
                  (trustedKeys.empty() ? std::string()
                                       : "\t<Pair key=\"trustedKeys\" value=\"" + trustedKeys +
                                             "\"/>\n") +
                  "\t<Pair key=\"newDown\" value=\"1\"/>\n</Launch>\n");
  }
  void removeConfig() { fs::remove(app_ + "Resources/cfg.xml"); }

  bool start() {
    if (!spawnWindowed({app_ + name_}, name_)) return false;
    started_ = std::chrono::steady_clock::now();
    return true;
  }

  // Starts the launcher in a mount namespace of its own whose installation folder is a small
  // file system that remount() can make read-only and writable again. False where namespaces
  // cannot be made (not root, or a container that forbids them).
  bool startWithOwnInstallationFolder() {
    if (geteuid() != 0 ||
        run({"unshare", "--mount", "--propagation", "private", "true"}, env_) != 0)
      return false;
    fs::create_directories(installDir());
    if (!spawnWindowed({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs -o size=64m zptest \"$0\" && exec \"$1\"", installDir(),
                        app_ + name_},
                       name_))
      return false;
    started_ = std::chrono::steady_clock::now();
    ownFolder_ = true;
    return true;
  }
  // The installation as the launcher sees it: in its own mount namespace, copied out of it.
  updatetest::Tree installed() {
    if (!ownFolder_) return updatetest::installedTree(installDir());
    const std::string copy = dir_ / "installed-copy/";
    fs::remove_all(copy);
    fs::create_directories(copy);
    run({"nsenter", "-t", std::to_string(pid()), "-m", "cp", "-a", installDir() + ".", copy}, env_);
    return updatetest::installedTree(copy);
  }
  bool remount(bool writable) {
    return run({"nsenter", "-t", std::to_string(pid()), "-m", "mount", "-o",
                writable ? "remount,rw" : "remount,ro", installDir()},
               env_) == 0;
  }

  // What the launcher wrote to its log.
  std::string log() const { return readTextFile(app_ + "ZephaneLauncher.log"); }
  std::chrono::steady_clock::duration sinceStart() const {
    return std::chrono::steady_clock::now() - started_;
  }

  const std::string& app() const { return app_; }
  const std::string& linkUrl() const { return linkUrl_; }
  std::string installDir() const { return dir_ / ("home/.local/share/Zephane/" + name_ + "/"); }

 private:
  const TempDir& dir_;
  std::string name_;
  std::string app_;
  std::string linkUrl_;
  std::chrono::steady_clock::time_point started_;
  bool ownFolder_ = false;
};

}  // namespace

TEST(LauncherTest, UpdatesShowsProgressAndConfirmOpensTheLink) {
  if (!launcherBuilt()) GTEST_SKIP() << "the launcher is not built";
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  TempDir dir;

  // A small release: enough incompressible bytes that nginx, slowed down, keeps the window in
  // Downloading for a few seconds.
  updatetest::Tree input;
  for (int i = 0; i < 12; ++i) {
    input["data/part" + std::to_string(i) + ".bin"] = updatetest::noiseBytes(128 * 1024, i + 1);
  }
  input["readme.txt"] = updatetest::textBytes(2000, 7);
  updatetest::writeTree(dir / "input/", input);
  std::string served = dir / "served/";
  fs::create_directories(served);
  updatetest::makeRelease(dir / "input/", served, "r1", false);
  NginxOptions slow;
  slow.limitRate = 96 * 1024;
  NginxServer nginx(served, slow);
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  updatetest::ManifestValues values;
  values.maxRun = 2;
  values.downloadTimeout = 60;
  updatetest::writeManifest(served, nginx.url(), "r1", values);

  Launcher launcher(dir, x.display(), nginx.url(), {});
  ASSERT_TRUE(launcher.start());

  // A picture from well inside the download, with a few percent on the bar.
  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::Downloading, &shot,
                               [](const Shot& s) { return s.fillExtent() >= 24; }))
      << "never showed Downloading with a few percent done\n" << launcher.errors();
  // The fill starts at the bar's left end and ends inside the track; the track shows after it.
  const int extent = shot.fillExtent();
  EXPECT_GE(extent, 1);
  EXPECT_LE(extent, 552);
  if (extent < 540) {
    EXPECT_TRUE(shot.is(24 + extent + 4, 258, kTrack));
  }

  ASSERT_TRUE(launcher.waitFor(Seen::NewestFirst, &shot)) << "never showed NewestFirst";
  EXPECT_EQ(shot.width, 600);
  EXPECT_EQ(shot.height, 340);
  // The confirm button shows its ready face, and nothing of the bar is left.
  EXPECT_GT(shot.count(230, 250, 140, 40, kConfirm), 1500);
  EXPECT_EQ(shot.fillExtent(), 0);
  // The close button, there in every state, stays.
  EXPECT_GT(shot.count(539, 1, 60, 32, kCross), 0);
  EXPECT_EQ(updatetest::installedTree(launcher.installDir()), input);

  ASSERT_TRUE(launcher.click(300, 270));
  ASSERT_TRUE(launcher.waitExit()) << "the launcher did not end after confirm";
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_EQ(readTextFile(dir / "opened.txt"), launcher.linkUrl() + "\n");
}

TEST(LauncherTest, CloseDuringTheDownloadEndsTheLauncher) {
  if (!launcherBuilt()) GTEST_SKIP() << "the launcher is not built";
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  TempDir dir;
  updatetest::Tree input;
  for (int i = 0; i < 16; ++i) {
    input["part" + std::to_string(i) + ".bin"] = updatetest::noiseBytes(128 * 1024, i + 50);
  }
  updatetest::writeTree(dir / "input/", input);
  std::string served = dir / "served/";
  fs::create_directories(served);
  updatetest::makeRelease(dir / "input/", served, "r1", false);
  NginxOptions slow;
  slow.limitRate = 32 * 1024;
  NginxServer nginx(served, slow);
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  updatetest::ManifestValues values;
  values.maxRun = 2;
  values.downloadTimeout = 120;
  updatetest::writeManifest(served, nginx.url(), "r1", values);

  Launcher launcher(dir, x.display(), nginx.url(), {});
  ASSERT_TRUE(launcher.start());
  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::Downloading, &shot, [](const Shot& s) {
    return s.count(539, 1, 60, 32, kCross) > 0;
  })) << "never showed Downloading with its close button";
  // The engine's threads are still at work when the window goes; the process ends cleanly all
  // the same, after sending the stored exit report.
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(launcher.click(569, 17));
  ASSERT_TRUE(launcher.waitExit(3s)) << "the launcher did not end within 3 s of close";
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
  EXPECT_EQ(launcher.exitStatus(), 0);
  EXPECT_FALSE(fileExists(launcher.app() + "pf.txt"));
  EXPECT_FALSE(fileExists(dir / "opened.txt"));
  // The stop abandons transfers in their temporary files: every file in place is whole.
  for (const auto& [path, contents] : updatetest::installedTree(launcher.installDir())) {
    if (path.rfind(".zpdownload/", 0) == 0) continue;  // what the stop kept
    SCOPED_TRACE(path);
    ASSERT_TRUE(input.count(path));
    EXPECT_EQ(input.at(path), contents);
  }
}

TEST(LauncherTest, OfflineShowsLinkFailedAndOkQuits) {
  if (!launcherBuilt()) GTEST_SKIP() << "the launcher is not built";
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  TempDir dir;
  // Nothing listens here: an offline launcher must not even try.
  Launcher launcher(dir, x.display(), closedPortUrl(), {{"ZP_FAKE_ONLINE", "0"}});
  ASSERT_TRUE(launcher.start());

  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::LinkFailed, &shot)) << "never showed LinkFailed";
  EXPECT_EQ(shot.width, 600);
  EXPECT_EQ(shot.height, 340);
  EXPECT_GT(shot.count(230, 245, 140, 40, kOk), 1500);
  EXPECT_EQ(shot.count(230, 250, 140, 40, kConfirm), 0);
  EXPECT_TRUE(fileExists(launcher.app() + "pf.txt")) << "no exit report stored at start";

  ASSERT_TRUE(launcher.click(300, 265));
  ASSERT_TRUE(launcher.waitExit()) << "the launcher did not end after OK";
  EXPECT_EQ(launcher.exitStatus(), 0);
  // The stored exit report went out (reports to 127.0.0.1 are switched off) and its file with it.
  EXPECT_FALSE(fileExists(launcher.app() + "pf.txt"));
  EXPECT_FALSE(fileExists(dir / "opened.txt"));
}

// Every fault used to leave the window in Checking for ever, silent and without a button. Each
// now ends in UpdateFailed with its reason on screen and in the log, and retry, once the fault is
// gone, runs the whole update again. The cases run one after the other in one launcher, each
// started by the retry button of the one before.
TEST(LauncherTest, FaultsEndInUpdateFailedAndRetryRecovers) {
  if (!launcherBuilt()) GTEST_SKIP() << "the launcher is not built";
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  TempDir dir;
  updatetest::Tree input;
  for (int i = 0; i < 4; ++i) {
    input["data/part" + std::to_string(i) + ".bin"] = updatetest::noiseBytes(48 * 1024, i + 80);
  }
  input["readme.txt"] = updatetest::textBytes(3000, 9);
  updatetest::writeTree(dir / "input/", input);
  std::string served = dir / "served/";
  fs::create_directories(served);
  std::string release = updatetest::makeRelease(dir / "input/", served, "r1", false);
  FaultServer server(served);
  ASSERT_TRUE(server.start());
  // A server that takes every connection and drops it unanswered.
  FaultServer down(served);
  down.script("", std::vector<Fault>(1000, Fault::Drop));
  ASSERT_TRUE(down.start());
  updatetest::ManifestValues values;
  values.connectTimeout = 2;
  values.downloadTimeout = 10;
  updatetest::writeManifest(served, server.url(), "r1", values);
  const std::string goodManifest = readTextFile(served + "update.xml");
  std::string package;  // a package of a plain (not required) file
  for (const auto& e : fs::directory_iterator(release))
    if (e.path().extension() == ".pkg") package = e.path().string();
  ASSERT_FALSE(package.empty());

  Launcher launcher(dir, x.display(), closedPortUrl(), {});
  const bool ownFolder = launcher.startWithOwnInstallationFolder();
  if (!ownFolder) {
    ASSERT_TRUE(launcher.start());
  }

  struct Case {
    const char* name;
    const char* reason;  // as logged
    std::function<void()> makeFault;
    bool needsOwnFolder = false;
  };
  const std::vector<Case> cases = {
      {"closed-port", "connection", [] {}},
      {"server-down", "connection", [&] { launcher.writeConfig(down.url()); }},
      {"refused-manifest", "server-data",
       [&] {
         launcher.writeConfig(server.url());
         updatetest::ManifestValues noRemote = values;
         noRemote.remote = "";
         updatetest::writeManifest(served, server.url(), "r1", noRemote);
       }},
      {"release-database-404", "server-data",
       [&] {
         writeTextFile(served + "update.xml", goodManifest);
         fs::rename(release + updatetest::kRemote, dir / "package.db.away");
       }},
      // A launcher that trusts a publisher key takes no release its publisher did not sign.
      {"unsigned-release", "untrusted",
       [&] {
         fs::rename(dir / "package.db.away", release + updatetest::kRemote);
         launcher.writeConfig(server.url(), "t2EZi7jOE0lwhCd+8laL3xvCqIE8W268P66vZty6nsM=");
       }},
      {"not-writable", "not-writable",
       [&] {
         launcher.writeConfig(server.url());
         ASSERT_TRUE(launcher.remount(false));
       },
       true},
      {"package-404", "downloads",
       [&] {
         if (ownFolder) {
           ASSERT_TRUE(launcher.remount(true));
         }
         if (fs::exists(dir / "package.db.away"))
           fs::rename(dir / "package.db.away", release + updatetest::kRemote);
         fs::rename(package, dir / "package.away");
       }},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsOwnFolder && !ownFolder) {
      std::cerr << "no mount namespace: the read-only installation folder is not tried\n";
      continue;
    }
    c.makeFault();
    if (failures > 0) {
      ASSERT_TRUE(launcher.click(300, 265)) << "retry";
    }
    const auto start = std::chrono::steady_clock::now();
    Shot shot;
    // The new failure, not the picture of the one before: its line is in the log.
    auto logged = [&] {
      const std::string log = launcher.log();
      size_t n = 0;
      for (size_t at = log.find("update failed: "); at != std::string::npos;
           at = log.find("update failed: ", at + 1))
        ++n;
      return int(n) > failures;
    };
    ASSERT_TRUE(launcher.waitFor(Seen::UpdateFailed, &shot, [&](const Shot&) { return logged(); }))
        << "never showed UpdateFailed\n" << launcher.log() << launcher.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ++failures;
    launcher.saveShot(std::string("update-failed-") + c.name);
    const std::string log = launcher.log();
    const std::string last = log.substr(log.rfind("update failed: "));
    EXPECT_EQ(0u, last.find(std::string("update failed: ") + c.reason)) << last;
    EXPECT_NE(std::string::npos, launcher.errors().find(last.substr(0, last.find('\n'))));
    // The reason's line under the failure text, and the window buttons, in this state too.
    EXPECT_GT(shot.count(20, 212, 560, 26, kText), 20);
    EXPECT_GT(shot.count(539, 1, 60, 32, kCross), 0);
  }

  // Every fault gone: the whole update runs again and installs the exact tree.
  fs::rename(dir / "package.away", package);
  ASSERT_TRUE(launcher.click(300, 265)) << "retry";
  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::NewestFirst, &shot)) << "never showed NewestFirst\n"
                                                          << launcher.log();
  EXPECT_TRUE(launcher.installed() == input) << "not the release's tree";
}

// Planning used to run on the window's thread: while the manifest was being fetched the window
// was shown but neither painted nor answered. With the manifest held back for ten seconds, the
// window is painted and moves with the pointer at once, and its close button ends the launcher
// although the fetch is still under way.
TEST(LauncherTest, SlowManifestLeavesTheWindowPaintedMovableAndClosable) {
  if (!launcherBuilt()) GTEST_SKIP() << "the launcher is not built";
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  TempDir dir;
  std::string served = dir / "served/";
  fs::create_directories(served);
  FaultServer server(served);
  server.setStallSeconds(10);
  server.script("update.xml", std::vector<Fault>(10, Fault::Stall));
  ASSERT_TRUE(server.start());
  updatetest::writeManifest(served, server.url(), "r1");

  Launcher launcher(dir, x.display(), server.url(), {});
  ASSERT_TRUE(launcher.start());
  // From the moment the window is on the screen: how long a sanitized process takes to get there
  // on a loaded machine is not what is looked at.
  for (int i = 0; i < 200 && launcher.window().empty() && launcher.running(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(launcher.window().empty()) << "no window";
  const auto shown = std::chrono::steady_clock::now();
  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::Checking, &shot, nullptr, 2s)) << "not painted within 2 s";
  EXPECT_LT(std::chrono::steady_clock::now() - shown, 2s);
  EXPECT_LT(launcher.sinceStart(), 10s) << "painted only after the manifest's stall";
  EXPECT_GT(shot.count(539, 1, 60, 32, kCross), 0) << "no close button while checking";

  // Dragging with the left button moves the window by the pointer's way.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  ASSERT_TRUE(launcher.position(&x0, &y0));
  ASSERT_TRUE(launcher.drag(100, 200, -80, -60));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(launcher.position(&x1, &y1));
  EXPECT_EQ(x1 - x0, -80);
  EXPECT_EQ(y1 - y0, -60);
  ASSERT_TRUE(launcher.waitFor(Seen::Checking, &shot));
  EXPECT_GE(server.requests("update.xml"), 1);

  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(launcher.click(569, 17));
  ASSERT_TRUE(launcher.waitExit(3s)) << "the launcher did not end within 3 s of close";
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
  EXPECT_EQ(launcher.exitStatus(), 0);
  // The manifest never arrived whole, so none is in place.
  EXPECT_FALSE(fileExists(launcher.installDir() + "update.xml"));
}

// Offline at start, the launcher used to show a bar that never moved once the connection came;
// a blip after the update hid the confirm button for good.
TEST(LauncherTest, OfflineAtStartUpdatesOnceOnlineAndABlipKeepsTheConfirmButton) {
  if (!launcherBuilt()) GTEST_SKIP() << "the launcher is not built";
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  TempDir dir;
  updatetest::Tree input;
  input["a.bin"] = updatetest::noiseBytes(64 * 1024, 5);
  input["docs/b.txt"] = updatetest::textBytes(5000, 6);
  updatetest::writeTree(dir / "input/", input);
  std::string served = dir / "served/";
  fs::create_directories(served);
  updatetest::makeRelease(dir / "input/", served, "r1", false);
  NginxServer nginx(served);
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  updatetest::writeManifest(served, nginx.url(), "r1");
  const std::string online = dir / "online";
  writeTextFile(online, "0");

  Launcher launcher(dir, x.display(), nginx.url(), {{"ZP_FAKE_ONLINE_FILE", online}});
  ASSERT_TRUE(launcher.start());
  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::LinkFailed, &shot)) << "never showed LinkFailed";
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(launcher.waitFor(Seen::LinkFailed, &shot)) << "left LinkFailed while offline";
  writeTextFile(online, "1");
  ASSERT_TRUE(launcher.waitFor(Seen::NewestFirst, &shot)) << "no update once online\n"
                                                          << launcher.log();
  EXPECT_TRUE(updatetest::installedTree(launcher.installDir()) == input)
      << "not the release's tree";

  writeTextFile(online, "0");
  ASSERT_TRUE(launcher.waitFor(Seen::LinkFailed, &shot, nullptr, 10s));
  writeTextFile(online, "1");
  ASSERT_TRUE(launcher.waitFor(Seen::NewestFirst, &shot, nullptr, 10s)) << "blip lost NewestFirst";
  EXPECT_GT(shot.count(230, 250, 140, 40, kConfirm), 1500);
  EXPECT_EQ(shot.count(230, 245, 140, 40, kOk), 0);
  ASSERT_TRUE(launcher.click(300, 270));
  ASSERT_TRUE(launcher.waitExit()) << "the launcher did not end after confirm";
  EXPECT_EQ(readTextFile(dir / "opened.txt"), launcher.linkUrl() + "\n");
}

// Without its launch configuration the launcher used to wait in Checking, silent. It names the
// file on screen, in its log and on standard error; close ends it.
TEST(LauncherTest, MissingConfigurationIsNamedAndCloseEndsTheLauncher) {
  if (!launcherBuilt()) GTEST_SKIP() << "the launcher is not built";
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  TempDir dir;
  Launcher launcher(dir, x.display(), closedPortUrl(), {});
  launcher.removeConfig();
  ASSERT_TRUE(launcher.start());
  Shot shot;
  ASSERT_TRUE(launcher.waitFor(Seen::UpdateFailed, &shot, nullptr, 20s)) << launcher.errors();
  launcher.saveShot("update-failed-configuration");
  EXPECT_GT(shot.count(20, 212, 560, 26, kText), 20);
  const std::string config = launcher.app() + "Resources/cfg.xml";
  EXPECT_NE(std::string::npos, launcher.errors().find("update failed: configuration"))
      << launcher.errors();
  EXPECT_NE(std::string::npos, launcher.errors().find(config)) << launcher.errors();
  EXPECT_NE(std::string::npos, launcher.log().find(config));

  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(launcher.click(569, 17));
  ASSERT_TRUE(launcher.waitExit(3s)) << "the launcher did not end within 3 s of close";
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
  EXPECT_EQ(launcher.exitStatus(), 0);
}

TEST(LauncherTest, HelpAndVersionAnswerWithoutAWindow) {
  if (!launcherBuilt()) GTEST_SKIP() << "the launcher is not built";
  // No display at all: the answers must not need one.
  const std::vector<std::string> env = environmentWith({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  std::string out;
  EXPECT_EQ(0, run({kBin + "ZephaneLauncherFake", "--version"}, env, &out));
  EXPECT_EQ(0u, out.find("ZephaneLauncher ")) << out;
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_EQ(0, run({kBin + "ZephaneLauncherFake", "--help"}, env, &out));
  for (const char* piece : {"Resources/cfg.xml", "cdnUrl", "launchName", "/Zephane/",
                            "ZephaneLauncher.log", "Launcher.txt"}) {
    EXPECT_NE(std::string::npos, out.find(piece)) << piece;
  }
}

TEST(LauncherTest, WithoutSkinTheWindowIsWhite) {
  if (!launcherBuilt()) GTEST_SKIP() << "the launcher is not built";
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  TempDir dir;
  // Every image missing: the toolkit reports them, and the window opens all the same, cleared to
  // white. Only its corners are looked at, as the toolkit's report may stand over its middle.
  Launcher launcher(dir, x.display(), closedPortUrl(), {{"ZP_FAKE_ONLINE", "0"}}, false);
  ASSERT_TRUE(launcher.start());
  constexpr Rgb kWhite{255, 255, 255};
  Shot shot;
  bool white = false;
  std::string png = dir / "empty.png";
  for (int i = 0; i < 200 && !white && launcher.running(); ++i) {
    white = launcher.capture(&shot, png) && shot.width == 600 && shot.height == 340 &&
            shot.is(3, 60, kWhite, 0) && shot.is(596, 60, kWhite, 0) &&
            shot.is(3, 336, kWhite, 0) && shot.is(596, 336, kWhite, 0);
    if (!white) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(white) << "no white 600 x 340 window";
  fs::create_directories(kShots);
  std::error_code ec;
  fs::copy_file(png, kShots + "without-skin.png", fs::copy_options::overwrite_existing, ec);
  EXPECT_TRUE(launcher.running()) << "the launcher ended without its skin";
}
