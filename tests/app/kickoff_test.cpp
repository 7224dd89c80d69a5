#include "app/kickoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/app_state.h"
#include "app/failure.h"
#include "app/startup.h"
#include "tests/app/edition_names.h"
#include "tests/app/fake_window.h"
#include "tests/app/report_server.h"
#include "tests/app/user_desktop.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Notes, when a report arrives, whether the installation step had already run.
class WitnessServer : public LoopbackServer {
 public:
  using LoopbackServer::LoopbackServer;
  std::string gameLink;
  std::atomic<bool> integratedFirst{false};

 protected:
  void serve(int fd, int) override {
    readRequest(fd);
    integratedFirst = fileExists(gameLink) && displayState.load() == NewestFirst;
    sendAll(fd, kReportReply);
  }
};

class KickoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nameEdition("ZephaneLauncher");
    machineId = "0A1B-2C3D-4E5F";
    mainFrame = &window_;
    displayState = Downloading;
    progressBarWidth = 100;
    engineHooks.finishPauseMs = 2000;
    trail_ = std::make_unique<DesktopTrail>();
  }
  void TearDown() override {
    mainFrame = nullptr;
    reportHost = machineId = "";
    trail_.reset();
  }

  // The shortcut the installation step puts on the desktop: in the test's home on Linux, on the
  // user's real desktop on Windows.
  std::string gameLink() const {
    return kOnWindows ? desktopPlaces().gameLink : home + "/Desktop/泽菲恩.desktop";
  }

  TempHome home_;
  const std::string& home = home_.home();
  FakeWindow window_;
  std::unique_ptr<DesktopTrail> trail_;  // Windows: the user's real desktop, this test's alone
};

TEST_F(KickoffTest, ProgressGoesToTheWindowUnchanged) {
  onUpdateProgress("a/b.pkg", 1234, 5678);
  EXPECT_EQ(1, window_.progressCalls.load());
  EXPECT_EQ("a/b.pkg", window_.lastFile);
  EXPECT_EQ(1234, window_.lastDone);
  EXPECT_EQ(5678, window_.lastTotal);
  onUpdateProgress("a/b.pkg", 0, 3);  // a failed attempt is the window's to interpret
  EXPECT_EQ(0, window_.lastDone);
  EXPECT_EQ(3, window_.lastTotal);
}

TEST_F(KickoffTest, FinishFillsTheBarWaitsIntegratesThenReports) {
  auto server = startReportServer<WitnessServer>();
  ASSERT_TRUE(server);
  server->gameLink = gameLink();
  reportHost = server->address();

  auto start = Clock::now();
  onUpdateFinished("v1", 0);
  auto spent = Clock::now() - start;

  EXPECT_EQ(kFullProgressBar, progressBarWidth.load());
  EXPECT_GE(spent, std::chrono::milliseconds(2000));
  EXPECT_EQ(NewestFirst, displayState.load());
  ASSERT_TRUE(server->waitForRequests(1, std::chrono::seconds(5)));
  EXPECT_TRUE(server->integratedFirst.load());
  const std::string request = server->requests()[0];
  EXPECT_NE(std::string::npos,
            request.find("\r\n\r\ntype=ZpDownloadCompeletePlayLaunch&mac=0A1B-2C3D-4E5F&pidSid="));
}

// A main loop that gave up on a package, or was stopped, used to end in the ready display all
// the same: the finish callback now reads how the loop went.
TEST_F(KickoffTest, FinishAfterAFailedOrStoppedLoopNeverIntegrates) {
  struct Case {
    int runStatus;
    int32_t wantState;
    int32_t wantReason;
  };
  const Case cases[] = {
      {ZP_RUN_FAILED, UpdateFailed, DownloadFailure},
      {ZP_RUN_STOPPED, Downloading, NoFailure},
  };
  static int runStatus;
  const EngineHooks saved = engineHooks;
  startupHooks.isOnline = [] { return true; };  // offline, a failure would wait for the network
  engineHooks.runStatus = [] { return runStatus; };
  engineHooks.planStatus = [] { return int(ZP_PLAN_OK); };
  engineHooks.lastFailure = [](zp_update_failure* f) {
    *f = zp_update_failure{};
    f->kind = ZP_FAIL_DOWNLOADS;
    f->http_status = 404;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runStatus);
    runStatus = c.runStatus;
    displayState = Downloading;
    failureReason = NoFailure;
    testing::internal::CaptureStderr();
    onUpdateFinished("v1", 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.wantState, displayState.load());
    EXPECT_EQ(c.wantReason, failureReason.load());
    EXPECT_EQ(100, progressBarWidth.load());
    EXPECT_FALSE(fileExists(gameLink()));
    EXPECT_EQ(c.wantReason == NoFailure, err.find("http=404") == std::string::npos) << err;
  }
  engineHooks = saved;
  startupHooks.isOnline = platformIsOnline;
}

// The speed was the bytes of installed files over the time since the window opened: 236 KiB/s
// during a 4 MiB/s transfer, and nothing at all while a large first file was arriving. It is now
// the engine's arrival rate, sampled while the main loop runs, whatever was installed.
TEST_F(KickoffTest, SpeedIsTheEnginesArrivalRate) {
  static std::atomic<bool> loopEnded;
  loopEnded = false;
  const EngineHooks saved = engineHooks;
  engineHooks.update = [](const char*, const char*, zp_progress_callback, bool) { return 1 << 30; };
  engineHooks.start = [](zp_finish_callback) {};
  engineHooks.complete = [] { return loopEnded.load(); };
  engineHooks.planStatus = [] { return int(ZP_PLAN_OK); };
  engineHooks.snapshot = [](zp_update_snapshot* s) {
    *s = zp_update_snapshot{};
    s->files_queued = 1;
    s->bytes_queued = 1 << 30;
    s->bytes_received = 40 << 20;
    s->bytes_per_second = 4.0 * 1048576.0;
  };
  rawSpeed = 1.5f;  // what an update before left
  startUpdate();
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (rawSpeed.load() != 4.0f && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FLOAT_EQ(4.0f, rawSpeed.load());
  EXPECT_EQ(0, window_.progressCalls.load()) << "no file was installed";
  loopEnded = true;
  EXPECT_TRUE(waitForUpdateThread(5000));
  engineHooks = saved;
}

TEST_F(KickoffTest, EngineFolderIsTheInstallationFolderWithSlashes) {
  // Windows: in the profile's own AppData folder, which no variable moves.
  const std::string data =
      kOnWindows ? shellFolders().profile + "/AppData" : home + "/.local/share";
  EXPECT_EQ(data + "/Zephane/ZephaneLauncher/", engineLocalRoot());
  EXPECT_EQ('/', engineLocalRoot().back());
}

}  // namespace
