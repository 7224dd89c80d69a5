#include "app/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/app_state.h"
#include "app/failure.h"
#include "app/kickoff.h"
#include "app/report.h"
#include "platform/platform.h"
#include "tests/app/fake_window.h"
#include "tests/app/network_namespace.h"
#include "tests/app/process_copies.h"
#include "tests/app/report_server.h"
#include "tests/app/user_desktop.h"
#include "tests/support/process.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"
#include "zephane/launch.h"

namespace {

// What the engine was asked to do.
struct EngineCalls {
  int updates = 0;
  int starts = 0;
  std::string baseUrl, localRoot;
  bool encrypted = true;
  zp_progress_callback progress = nullptr;
  zp_finish_callback finish = nullptr;
  int queued = 0;             // what the planning gives back
  int planStatus = ZP_PLAN_OK;
  zp_update_failure failure{};
};
EngineCalls engine;
bool online = true;

// What program file names end with: the launcher names Windows programs with their ".exe".
const std::string kExe = kOnWindows ? ".exe" : "";

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(nativePath(path), ec);
}

int recordUpdate(const char* baseUrl, const char* localRoot, zp_progress_callback progress,
                 bool encrypted) {
  ++engine.updates;
  engine.baseUrl = baseUrl;
  engine.localRoot = localRoot;
  engine.progress = progress;
  engine.encrypted = encrypted;
  return engine.queued;
}
void recordStart(zp_finish_callback finish) {
  ++engine.starts;
  engine.finish = finish;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnvironment("HOME", home_.path());
    unsetEnvironment("XDG_DATA_HOME");
    unsetEnvironment("XDG_CONFIG_HOME");
    engine = EngineCalls();
    online = true;
    engineHooks = realEngineHooks();
    engineHooks.update = recordUpdate;
    engineHooks.start = recordStart;
    engineHooks.finishPauseMs = 0;
    engineHooks.complete = [] { return true; };  // the loop ends at once, its callback unused
    engineHooks.planStatus = [] { return engine.planStatus; };
    engineHooks.lastFailure = [](zp_update_failure* f) { *f = engine.failure; };
    startupHooks.isOnline = [] { return online; };
    displayState = Checking;
    codeviewTarget = codeviewArgs = "";
    launcherDirForTest_ = dir_ / "launcher/";
  }
  void TearDown() override {
    mainFrame = nullptr;
    launcherDir = "";
  }

  void writeConfig(const std::string& launchName, const std::string& cdnUrl = "http://127.0.0.1:9/cdn/",
                   const std::string& openUrl = "http://127.0.0.1:9/welcome.html",
                   const std::string& dataUrl = "127.0.0.1") {
    writeTextFile(launcherDirForTest_ + "Resources/cfg.xml",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Launch>\n"
                  "  <Pair key=\"launchName\" value=\"" + launchName + "\"/>\n"
                  "  <Pair key=\"cdnUrl\" value=\"" + cdnUrl + "\"/>\n"
                  "  <Pair key=\"dataUrl\" value=\"" + dataUrl + "\"/>\n"
                  "  <Pair key=\"openUrl\" value=\"" + openUrl + "\"/>\n</Launch>\n");
  }

  // Runs start-up the way the window's application object does: the window's constructor sets
  // the launcher's folder and loads the launch configuration.
  bool start(std::vector<std::string> arguments = {}) {
    window_ = std::make_unique<FakeWindow>();
    MyApp app(
        [this]() -> WindowPort* {
          launcherDir = launcherDirForTest_;
          launchConfigPath = launcherDir + "Resources/cfg.xml";
          zpLaunch(launchConfigPath.c_str());
          return window_.get();
        },
        std::move(arguments));
    const bool run = app.OnInit();
    // The engine is driven from the update thread; what it was asked is looked at once it ended.
    EXPECT_TRUE(waitForUpdateThread(5000));
    return run;
  }

  std::string exitFile() const { return launcherDirForTest_ + "pf.txt"; }

  // The user's profile and data root: the test's home on Linux; on Windows the shell's profile
  // and its AppData, which the environment does not move.
  std::string profile() const {
    return kOnWindows ? shellFolders().profile : home_.path().substr(0, home_.path().size() - 1);
  }
  std::string dataRoot() const {
    return kOnWindows ? shellFolders().profile + "/AppData/" : home_.path() + ".local/share/";
  }

  TempDir home_;
  TempDir dir_;
  std::string launcherDirForTest_;
  std::unique_ptr<FakeWindow> window_;
};

TEST_F(StartupTest, OnlineStartBuildsEveryPathAndStartsTheUpdate) {
  writeConfig("ZephaneLauncher", "http://127.0.0.1:9/cdn");  // no trailing '/': passed unchanged
  ASSERT_TRUE(start());

  const std::string root = dataRoot() + "Zephane/ZephaneLauncher/";
  EXPECT_EQ(profile(), userProfile);
  EXPECT_EQ(root, installDir);
  EXPECT_EQ(root + "ZephaneLauncher" + kExe, launcherExe);
  EXPECT_EQ("\"" + root + "ZephaneLauncher" + kExe + "\" \"%1\"", protocolCommand);
  // Windows shows a program's own icon resource (its first and only one here) and .ico files,
  // never a PNG; other desktops take the picture beside the launcher.
  EXPECT_EQ(kOnWindows ? root + "ZephaneLauncher.exe,0" : root + "Resources/sample.png",
            protocolIcon);
  EXPECT_EQ(root + "UnityCrashHandler64" + kExe, crashHandlerExe);
  EXPECT_EQ(root + "Uninstall" + kExe, uninstallerExe);
  EXPECT_EQ(root + "泽菲恩" + kExe, gameExe);
  EXPECT_EQ(root + "StudioLauncher/StudioLauncher" + kExe, editorLauncherExe);
  EXPECT_EQ(root + "StudioLauncher", editorDir);
  EXPECT_EQ("TBNX", protocolScheme);
  EXPECT_EQ("http://127.0.0.1:9/welcome.html", linkUrl);

  EXPECT_EQ(1, window_->shown);
  EXPECT_EQ(0, window_->refusals);
  EXPECT_EQ(mainFrame, window_.get());
  EXPECT_EQ("type=ZpExitingPlayLaunch&mac=" + machineId + "&pidSid=", readTextFile(exitFile()));

  EXPECT_EQ(1, engine.updates);
  EXPECT_EQ("http://127.0.0.1:9/cdn", engine.baseUrl);
  EXPECT_EQ(root, engine.localRoot);
  EXPECT_FALSE(engine.encrypted);
  EXPECT_EQ(&onUpdateProgress, engine.progress);
  EXPECT_EQ(1, engine.starts);
  EXPECT_EQ(&onUpdateFinished, engine.finish);
  EXPECT_EQ(Checking, displayState.load());
}

TEST_F(StartupTest, InstallationFolderFollowsTheDataHome) {
  ZP_SKIP_ON_WINDOWS("data home to follow: the installation lies in the profile's AppData");
  setEnvironment("XDG_DATA_HOME", dir_ / "data");
  // An edition whose game no other test runs copies of: a running game refuses the start.
  writeConfig("ZephaneLauncher Alpha");
  ASSERT_TRUE(start());
  EXPECT_EQ(dir_ / "data/Zephane/ZephaneLauncher Alpha/", installDir);
  EXPECT_EQ(installDir, engine.localRoot);
  EXPECT_EQ(installDir + "泽菲恩开发版", gameExe);
  EXPECT_EQ(installDir + "StudioLauncher/StudioLauncher Alpha", editorLauncherExe);
}

TEST_F(StartupTest, OfflineStartShowsLinkFailedAndNeverCallsTheEngine) {
  writeConfig("ZephaneLauncher");
  online = false;
  ASSERT_TRUE(start());
  EXPECT_EQ(LinkFailed, displayState.load());
  EXPECT_EQ(0, engine.updates);
  EXPECT_EQ(0, engine.starts);
  EXPECT_EQ(1, window_->shown);
}

TEST_F(StartupTest, MissingConfigurationGivesEmptyValuesAndTheDefaultEdition) {
  online = false;
  ASSERT_TRUE(start());
  EXPECT_EQ("", appLaunchName);
  EXPECT_EQ(kExe, launcherExeName);
  EXPECT_EQ("泽菲恩", shortName);
  EXPECT_EQ(dataRoot() + "Zephane//", installDir);
}

// The launcher used to wait in Checking for ever, silent, when its configuration named no content
// server or the engine could not plan; each now ends in UpdateFailed with its reason, logged.
TEST_F(StartupTest, ConfigurationOrPlanningFaultsShowUpdateFailedWithTheirReason) {
  struct Case {
    const char* what;
    const char* config;  // nullptr: no file at all
    int queued;
    int planStatus;
    zp_update_failure failure;
    bool online;
    FailureReason want;
    int updates;        // planning runs only with a usable configuration
    const char* logged; // a piece of the logged line
  };
  const std::string good = "<Launch><Pair key=\"launchName\" value=\"ZephaneLauncher\"/>"
                           "<Pair key=\"cdnUrl\" value=\"http://127.0.0.1:9/\"/></Launch>";
  const std::string misspelt = "<Launch><Pair key=\"launchName\" value=\"ZephaneLauncher\"/>"
                               "<Pair key=\"cdnURL\" value=\"http://127.0.0.1:9/\"/></Launch>";
  zp_update_failure refused{};
  refused.kind = ZP_FAIL_MANIFEST;
  refused.transfer_code = 7;
  snprintf(refused.url, sizeof refused.url, "http://127.0.0.1:9/update.xml");
  zp_update_failure readOnly{};
  readOnly.kind = ZP_FAIL_NOT_WRITABLE;
  readOnly.system_error = EROFS;
  snprintf(readOnly.path, sizeof readOnly.path, "/x/update.xml");
  zp_update_failure busy{};  // a zpupdate in the same folder; once shown as failing downloads
  busy.kind = ZP_FAIL_BUSY;
  snprintf(busy.path, sizeof busy.path, "/x/update.lock");
  zp_update_failure untrusted{};  // a key is trusted and the release is not what it signed
  untrusted.kind = ZP_FAIL_UNTRUSTED;
  const Case cases[] = {
      {"no file", nullptr, 0, ZP_PLAN_OK, {}, true, ConfigurationFailure, 0, "Resources/cfg.xml"},
      {"not XML", "cdnUrl=http://127.0.0.1:9/", 0, ZP_PLAN_OK, {}, true, ConfigurationFailure, 0,
       "holds no key"},
      {"cdnURL", misspelt.c_str(), 0, ZP_PLAN_OK, {}, true, ConfigurationFailure, 0, "\"cdnUrl\""},
      {"offline, no file", nullptr, 0, ZP_PLAN_OK, {}, false, ConfigurationFailure, 0, "cfg.xml"},
      {"refused port", good.c_str(), -1, ZP_PLAN_NO_MANIFEST, refused, true, ConnectionFailure, 1,
       "connection: 无法连接更新服务器，请检查网络后重试; "
       "url=http://127.0.0.1:9/update.xml transfer=7"},
      {"release data", good.c_str(), 0, ZP_PLAN_NO_RELEASE_DB, {}, true, ServerDataFailure, 1,
       "server-data"},
      {"read-only", good.c_str(), -1, ZP_PLAN_NOT_WRITABLE, readOnly, true, WriteFailure, 1,
       "path=/x/update.xml error=Read-only file system"},
      {"another update", good.c_str(), -1, ZP_PLAN_BUSY, busy, true, BusyFailure, 1,
       "busy: 另一个更新正在使用安装目录，请稍后重试; path=/x/update.lock"},
      {"not signed", good.c_str(), -1, ZP_PLAN_UNTRUSTED, untrusted, true, UntrustedFailure, 1,
       "untrusted: 更新内容未通过发布者签名校验，已拒绝安装; refused="},
  };
  // The log lies beside the launcher, cfg.xml or not.
  ASSERT_TRUE(platformCreateFolder(launcherDirForTest_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeFile(launcherDirForTest_ + "Resources/cfg.xml");
    removeFile(launcherDirForTest_ + "ZephaneLauncher.log");
    if (c.config) writeTextFile(launcherDirForTest_ + "Resources/cfg.xml", c.config);
    engine = EngineCalls();
    engine.queued = c.queued;
    engine.planStatus = c.planStatus;
    engine.failure = c.failure;
    online = c.online;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(start());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(UpdateFailed, displayState.load());
    EXPECT_EQ(c.want, failureReason.load());
    EXPECT_EQ(c.updates, engine.updates);
    EXPECT_EQ(0, engine.starts);
    EXPECT_NE(std::string::npos, err.find(c.logged)) << err;
    EXPECT_NE(std::string::npos,
              readTextFile(launcherDirForTest_ + "ZephaneLauncher.log").find(c.logged));
  }
}

TEST_F(StartupTest, OfflineStartBeginsTheUpdateWhenTheConnectionComes) {
  writeConfig("ZephaneLauncher");
  online = false;
  ASSERT_TRUE(start());
  onUpdateTick();
  ASSERT_TRUE(waitForUpdateThread(5000));
  EXPECT_EQ(LinkFailed, displayState.load());
  EXPECT_EQ(0, engine.updates);
  online = true;
  onUpdateTick();
  ASSERT_TRUE(waitForUpdateThread(5000));
  EXPECT_EQ(1, engine.updates);
  EXPECT_EQ(1, engine.starts);
  onUpdateTick();  // once started, the tick starts nothing more
  ASSERT_TRUE(waitForUpdateThread(5000));
  EXPECT_EQ(1, engine.updates);
}

TEST_F(StartupTest, RefusesSilentlyBesideAnotherLauncherOrTwoBinProcesses) {
  const std::string name = "ZpStartupLauncher-" + std::to_string(ownProcessId());
  writeConfig(name);
  struct Case {
    std::vector<std::string> running;
    bool starts;
  };
  // This test program is not itself a launcher of that name, so one copy stands for this
  // process and a second for the other launcher.
  const Case cases[] = {
      {{"a/" + name + kExe}, true},
      {{"a/" + name + kExe, "b/" + name + kExe}, false},
      {{"a/" + name + ".bin"}, true},
      {{"a/" + name + ".bin", "b/" + name + ".BIN"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running.back());
    std::vector<std::unique_ptr<ProcessCopy>> copies;
    for (const std::string& path : c.running) {
      copies.push_back(std::make_unique<ProcessCopy>(dir_ / path));
      ASSERT_TRUE(copies.back()->started());
    }
    removeFile(exitFile());
    engine = EngineCalls();
    EXPECT_EQ(c.starts, start());
    EXPECT_EQ(c.starts, fileExists(exitFile()));
    EXPECT_EQ(c.starts ? 1 : 0, window_->shown);
    EXPECT_EQ(0, window_->refusals);
    EXPECT_EQ(c.starts ? 1 : 0, engine.updates);
  }
}

TEST_F(StartupTest, RefusesBesideTheRunningGameWithTheMessageOfItsLanguage) {
  struct Case {
    const char* launchName;
    const char* game;
    const char* title;
    const char* text;
  };
  const Case cases[] = {
      {"ZephaneLauncher Global", "Zephane", "Hint",
       "Please close the zephane first to ensure correct update!"},
      {"ZephaneLauncher Global Beta", "Zephane Beta", "提示", "为了正确的更新，请先关闭泽菲恩！"},
      {"StudioLauncher Global", "Zephane", "提示", "为了正确的更新，请先关闭泽菲恩！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launchName);
    writeConfig(c.launchName);
    ProcessCopy game(dir_ / (std::string("anywhere/") + c.game + kExe));
    ASSERT_TRUE(game.started());
    removeFile(exitFile());
    EXPECT_FALSE(start());
    EXPECT_EQ(1, window_->refusals);
    EXPECT_EQ(c.title, window_->refusalTitle);
    EXPECT_EQ(c.text, window_->refusalText);
    EXPECT_EQ(0, window_->shown);
    EXPECT_TRUE(fileExists(exitFile()));  // written before the check, kept for the next start
    EXPECT_EQ(0, engine.updates);
  }
}

// Notes, when the "opened" report arrives, how far start-up had come.
class OpenedWitness : public LoopbackServer {
 public:
  using LoopbackServer::LoopbackServer;
  std::string exitFile;
  std::atomic<int> shownAtReport{-1};
  std::atomic<bool> exitFileAtReport{false};

 protected:
  void serve(int fd, int) override {
    readRequest(fd);
    shownAtReport = static_cast<FakeWindow*>(mainFrame)->shown.load();
    exitFileAtReport = fileExists(exitFile);
    sendAll(fd, kReportReply);
  }
};

TEST_F(StartupTest, OpenedReportGoesOutBeforeTheWindowShowsAndNeverOnARefusal) {
  auto server = startReportServer<OpenedWitness>();
  ASSERT_TRUE(server);
  server->exitFile = exitFile();
  machineId = "";
  const std::string otherLauncher = "ZpOpenedLauncher-" + std::to_string(ownProcessId());
  struct Case {
    std::string launchName;
    std::string running;  // a process of this name runs during the start; empty: none
    bool starts;
  };
  // "ZephaneLauncher Beta" plays "泽菲恩体验版", which no other test runs copies of.
  const Case cases[] = {
      {otherLauncher, "a/" + otherLauncher + kExe, true},
      {otherLauncher, "b/" + otherLauncher + kExe, false},  // with the one above: a second launcher
      {"ZephaneLauncher Beta", "game/泽菲恩体验版" + kExe, false},
      {"ZephaneLauncher Beta", "", true},
  };
  std::vector<std::unique_ptr<ProcessCopy>> copies;
  int reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launchName + " beside [" + c.running + "]");
    writeConfig(c.launchName, "http://127.0.0.1:9/cdn/", "http://127.0.0.1:9/welcome.html",
                server->address());
    if (!c.running.empty()) {
      copies.push_back(std::make_unique<ProcessCopy>(dir_ / c.running));
      ASSERT_TRUE(copies.back()->started());
    }
    removeFile(exitFile());
    EXPECT_EQ(c.starts, start());
    if (c.running.rfind("game/", 0) == 0) copies.pop_back();
    if (!c.starts) continue;
    ++reports;
    ASSERT_TRUE(server->waitForRequests(reports, std::chrono::seconds(5)));
    EXPECT_EQ(0, server->shownAtReport.load());
    EXPECT_TRUE(server->exitFileAtReport.load());
    const std::string request = server->requests().back();
    EXPECT_EQ("POST /webop/cms/log HTTP/1.0\r\nHost: " + server->address() + "\r\n",
              request.substr(0, request.find("User-Agent")));
    EXPECT_EQ("type=ZpOpenPlayLaunch&mac=" + machineId + "&pidSid=",
              request.substr(request.find("\r\n\r\n") + 4));
  }
  EXPECT_EQ(reports, server->connections());
}

TEST_F(StartupTest, ArgumentOfTheSchemeHandlerFillsTheCodeviewValues) {
  writeConfig("ZephaneLauncher");
  ASSERT_TRUE(start({"TBNX:///a,b"}));
  EXPECT_EQ(gameExe, codeviewTarget);
  EXPECT_EQ("a_/codeviewb_/codeview", codeviewArgs);
}

TEST(StartupTextTest, SplitText) {
  struct Case {
    const char* text;
    const char* separator;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", ",", {}},
      {"a", ",", {"a"}},
      {"a,b", ",", {"a", "b"}},
      {",a,,b,", ",", {"", "a", "", "b", ""}},
      {"TBNX:///x///y", "///", {"TBNX:", "x", "y"}},
      {"////", "///", {"", "/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + c.separator);
    std::vector<std::string> out = {"kept"};
    splitText(c.text, c.separator, out);
    std::vector<std::string> want = {"kept"};
    want.insert(want.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(want, out);
  }
}

TEST(StartupTextTest, LaunchArgument) {
  struct Case {
    const char* argument;
    const char* args;
  };
  const Case cases[] = {
      {"TBNX:///a,b", "a_/codeviewb_/codeview"},
      {"x", "x_/codeview"},
      {"a///b///c,,d", "c_/codeview_/codeviewd_/codeview"},
      {"TBNX:///", ""},
      {"", ""},
  };
  gameExe = "/game";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    codeviewTarget = codeviewArgs = "";
    handleLaunchArgument(c.argument);
    EXPECT_EQ("/game", codeviewTarget);
    EXPECT_EQ(c.args, codeviewArgs);
  }
  gameExe = "";
}

PlatformAdapter adapter(std::initializer_list<uint8_t> bytes) {
  PlatformAdapter a;
  a.ok = true;
  std::copy(bytes.begin(), bytes.end(), a.address);
  return a;
}

TEST(MachineIdTest, FormatsAndRepeatsTheLastGoodAdapterForAFailedOne) {
  const PlatformAdapter a = adapter({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});
  const PlatformAdapter b = adapter({0x00, 0x50, 0x56, 0xC0, 0x00, 0x08});
  const PlatformAdapter failed;
  struct Case {
    bool enumerated;
    std::vector<PlatformAdapter> adapters;
    const char* id;
  };
  const Case cases[] = {
      {false, {a}, ""},
      {true, {}, ""},
      {true, {a}, "0A1B-2C3D-4E5F"},
      {true, {a, b}, "0A1B-2C3D-4E5F0050-56C0-0008"},
      {true, {a, failed, b}, "0A1B-2C3D-4E5F0A1B-2C3D-4E5F0050-56C0-0008"},
      {true, {failed, a}, "0A1B-2C3D-4E5F"},
      {true, {failed}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.id, buildMachineId(c.enumerated, c.adapters));
  }
}

TEST(MachineIdTest, ThisMachinesIdentifierHasTheFormat) {
  // Groups of "XXXX-XXXX-XXXX" in upper-case hexadecimal, one per adapter, nothing between.
  const std::string id = computeMachineId();
  ASSERT_EQ(0u, id.size() % 14) << id;
  for (size_t i = 0; i < id.size(); ++i) {
    SCOPED_TRACE(id);
    if (i % 14 == 4 || i % 14 == 9)
      EXPECT_EQ('-', id[i]);
    else
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'A' && id[i] <= 'F'));
  }
}

// The real adapter list, in network and mount namespaces of their own (a child process, so this
// test's own network stays as it is): two adapters whose index order is not their name order,
// and the loopback one, which never counts. Needs the rights to make namespaces and the "ip"
// tool; skipped without them.
TEST(MachineIdTest, AdaptersCountInInterfaceIndexOrderWithoutLoopback) {
  ZP_SKIP_ON_WINDOWS("network namespaces to make adapters in");
  TempDir dir;
  const int child = forkChild([&dir] {
    if (!enterOwnNetwork(true)) return 100;
    if (system("ip link add za index 7 address 02:00:00:00:00:0a type veth "
               "peer name zb index 5 address 02:00:00:00:00:0b 2>/dev/null") != 0)
      return 101;
    return writeTextFile(dir / "id", computeMachineId()) ? 0 : 102;
  });
  ASSERT_GT(child, 0);
  const int status = waitProgram(child);
  ASSERT_GE(status, 0) << "the child did not exit by itself";
  if (status == 100) GTEST_SKIP() << "no rights to make namespaces";
  if (status == 101) GTEST_SKIP() << "the ip tool is missing or cannot make adapters";
  ASSERT_EQ(0, status);
  EXPECT_EQ("0200-0000-000B0200-0000-000A", readTextFile(dir / "id"));
}

}  // namespace
