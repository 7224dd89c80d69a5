#include "app/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "app/app_state.h"
#include "tests/app/process_copies.h"
#include "tests/support/tempdir.h"

namespace {

// Names no other test uses, so parallel test processes do not see each other's copies.
std::string uniqueName(const std::string& base) { return base + "-" + std::to_string(getpid()); }

TEST(ProcessTest, CountsByFileNameIgnoringCaseInAnyFolder) {
  TempDir dir;
  const std::string name = uniqueName("ZephaneLauncher");
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(0, countProcesses(name));
  ProcessCopy a(dir / ("one/" + name));
  ProcessCopy b(dir / ("two/" + upper));
  ProcessCopy other(dir / ("one/" + name + "x"));
  ASSERT_TRUE(a.started() && b.started() && other.started());
  EXPECT_EQ(2, countProcesses(name));
  EXPECT_EQ(2, countProcesses(upper));
  EXPECT_EQ(1, countProcesses(name + "x"));
  EXPECT_EQ(0, countProcesses(name.substr(0, name.size() - 1)));
}

TEST(ProcessTest, CountsThisProcessByItsOwnName) {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  std::string self(buffer, static_cast<size_t>(n));
  EXPECT_GE(countProcesses(self.substr(self.rfind('/') + 1)), 1);
}

TEST(ProcessTest, CountsAProcessWhoseExecutableWasDeleted) {
  TempDir dir;
  const std::string path = dir / uniqueName("Deleted");
  ProcessCopy copy(path);
  ASSERT_TRUE(copy.started());
  unlink(path.c_str());
  EXPECT_EQ(1, countProcesses(uniqueName("Deleted")));
}

class StopInstalledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installDir = dir_ / "Zephane/ZephaneLauncher/";
    gameExe = installDir + "Zephane";
    crashHandlerExe = installDir + "UnityCrashHandler64";
  }
  void TearDown() override { installDir = gameExe = crashHandlerExe = ""; }
  TempDir dir_;
};

TEST_F(StopInstalledTest, EndsOnlyTheExactPathsOfGameAndCrashHandler) {
  ProcessCopy game(gameExe);
  ProcessCopy crash(crashHandlerExe);
  ProcessCopy otherCase(dir_ / "zephane/ZephaneLauncher/Zephane");   // folder spelled otherwise
  ProcessCopy otherFolder(dir_ / "elsewhere/Zephane");                 // same file name
  ProcessCopy prefix(gameExe + "2");                                   // path starts the same
  for (ProcessCopy* p : {&game, &crash, &otherCase, &otherFolder, &prefix}) ASSERT_TRUE(p->started());

  stopInstalledProcesses();

  EXPECT_TRUE(game.endedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(crash.endedWithin(std::chrono::seconds(5)));
  EXPECT_FALSE(otherCase.endedWithin(std::chrono::milliseconds(200)));
  EXPECT_FALSE(otherFolder.endedWithin(std::chrono::milliseconds(0)));
  EXPECT_FALSE(prefix.endedWithin(std::chrono::milliseconds(0)));
}

TEST_F(StopInstalledTest, EndsTheGameOfAnInstallationReachedThroughALinkedFolder) {
  // The kernel shows the real path; the installation folder is named through a link to it.
  ProcessCopy game(dir_ / "real/Zephane/ZephaneLauncher/Zephane");
  ProcessCopy otherCase(dir_ / "real/Zephane/ZephaneLauncher/zephane");
  ASSERT_TRUE(game.started() && otherCase.started());
  ASSERT_EQ(0, symlink((dir_ / "real").c_str(), (dir_ / "linked").c_str()));
  gameExe = dir_ / "linked/Zephane/ZephaneLauncher/Zephane";
  crashHandlerExe = dir_ / "linked/Zephane/ZephaneLauncher/UnityCrashHandler64";

  stopInstalledProcesses();

  EXPECT_TRUE(game.endedWithin(std::chrono::seconds(5)));
  EXPECT_FALSE(otherCase.endedWithin(std::chrono::milliseconds(200)));
}

TEST_F(StopInstalledTest, ForcesAGameThatIgnoresThePoliteRequest) {
  ProcessCopy stubborn(gameExe, /*ignoreTerm=*/true);
  ASSERT_TRUE(stubborn.started());
  stopInstalledProcesses();
  EXPECT_TRUE(stubborn.endedWithin(std::chrono::seconds(5)));
}

TEST_F(StopInstalledTest, TerminateIfImagePathReportsWhetherThePathWasRead) {
  ProcessCopy other(dir_ / "elsewhere/Zephane");
  ASSERT_TRUE(other.started());
  EXPECT_TRUE(terminateIfImagePath(other.pid(), gameExe, crashHandlerExe));
  EXPECT_FALSE(other.endedWithin(std::chrono::milliseconds(100)));
  EXPECT_FALSE(terminateIfImagePath(0, gameExe, crashHandlerExe));
  EXPECT_FALSE(terminateIfImagePath(999999999, gameExe, crashHandlerExe));
  // Never this process, even when its own path is named.
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  std::string self(buffer, static_cast<size_t>(n));
  EXPECT_TRUE(terminateIfImagePath(getpid(), self, self));
}

}  // namespace
