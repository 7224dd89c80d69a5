#include "app/kickoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/app_state.h"
#include "app/edition.h"
#include "app/startup.h"
#include "tests/app/fake_window.h"
#include "tests/app/report_server.h"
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
    appLaunchName = launcherExeName = "ZephaneLauncher";
    displayName = editionDisplayName(appLaunchName);
    shortName = editionShortName(appLaunchName);
    editorLauncherFileName = editorLauncherName(appLaunchName);
    protocolScheme = protocolName(appLaunchName);
    buildPaths();
    machineId = "0A1B-2C3D-4E5F";
    mainFrame = &window_;
    displayState = Downloading;
    progressBarWidth = 100;
    engineHooks.finishPauseMs = 2000;
  }
  void TearDown() override {
    mainFrame = nullptr;
    reportHost = machineId = "";
  }

  TempHome home_;
  const std::string& home = home_.home();
  FakeWindow window_;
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
  server->gameLink = home + "/Desktop/泽菲恩.desktop";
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

TEST_F(KickoffTest, EngineFolderIsTheInstallationFolderWithSlashes) {
  EXPECT_EQ(home + "/.local/share/Zephane/ZephaneLauncher/", engineLocalRoot());
  EXPECT_EQ('/', engineLocalRoot().back());
}

}  // namespace
