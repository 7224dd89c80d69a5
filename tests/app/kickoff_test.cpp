#include "app/kickoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/app_state.h"
#include "app/edition.h"
#include "app/startup.h"
#include "tests/app/fake_window.h"
#include "tests/app/report_sink.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

class KickoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = home_.path().substr(0, home_.path().size() - 1);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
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

  TempDir home_;
  std::string home;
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
  ReportSink sink;
  ASSERT_TRUE(sink.ok());
  reportHost = sink.host();
  // What the report server can see when the report arrives: the installation step has run.
  std::atomic<bool> integratedFirst{false};
  const std::string gameLink = home + "/Desktop/泽菲恩.desktop";
  sink.onRequest([&](const std::string&) {
    integratedFirst = fileExists(gameLink) && displayState.load() == NewestFirst;
  });

  auto start = Clock::now();
  onUpdateFinished("v1", 0);
  auto spent = Clock::now() - start;

  EXPECT_EQ(kFullProgressBar, progressBarWidth.load());
  EXPECT_GE(spent, std::chrono::milliseconds(2000));
  EXPECT_EQ(NewestFirst, displayState.load());
  ASSERT_TRUE(sink.waitFor(1, std::chrono::seconds(5)));
  EXPECT_TRUE(integratedFirst.load());
  const std::string request = sink.requests()[0];
  EXPECT_NE(std::string::npos,
            request.find("\r\n\r\ntype=ZpDownloadCompeletePlayLaunch&mac=0A1B-2C3D-4E5F&pidSid="));
}

TEST_F(KickoffTest, EngineFolderIsTheInstallationFolderWithSlashes) {
  EXPECT_EQ(home + "/.local/share/Zephane/ZephaneLauncher/", engineLocalRoot());
  EXPECT_EQ('/', engineLocalRoot().back());
}

}  // namespace
