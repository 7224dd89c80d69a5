#include "app/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "platform/platform.h"
#include "tests/app/process_copies.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"

namespace {

// Names no other test uses, so parallel test processes do not see each other's copies.
std::string uniqueName(const std::string& base) {
  return base + "-" + std::to_string(ownProcessId());
}

// What program file names end with: the system lists Windows programs with their ".exe".
const std::string kExe = kOnWindows ? ".exe" : "";

TEST(ProcessTest, CountsByFileNameIgnoringCaseInAnyFolder) {
  TempDir dir;
  const std::string name = uniqueName("ZephaneLauncher");
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(0, countProcesses(name + kExe));
  ProcessCopy a(dir / ("one/" + name + kExe));
  ProcessCopy b(dir / ("two/" + upper + kExe));
  ProcessCopy other(dir / ("one/" + name + "x" + kExe));
  ASSERT_TRUE(a.started() && b.started() && other.started());
  EXPECT_EQ(2, countProcesses(name + kExe));
  EXPECT_EQ(2, countProcesses(upper + kExe));
  EXPECT_EQ(1, countProcesses(name + "x" + kExe));
  EXPECT_EQ(0, countProcesses(name.substr(0, name.size() - 1) + kExe));
}

TEST(ProcessTest, CountsThisProcessByItsOwnName) {
  const std::string self = ownExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_GE(countProcesses(self.substr(self.rfind('/') + 1)), 1);
}

TEST(ProcessTest, CountsAProcessWhoseExecutableWasDeleted) {
  ZP_SKIP_ON_WINDOWS("way to delete a running program's file");
  TempDir dir;
  const std::string path = dir / uniqueName("Deleted");
  ProcessCopy copy(path);
  ASSERT_TRUE(copy.started());
  std::error_code ec;
  std::filesystem::remove(path, ec);
  EXPECT_EQ(1, countProcesses(uniqueName("Deleted")));
}

class StopInstalledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installDir = dir_ / "Zephane/ZephaneLauncher/";
    gameExe = installDir + "Zephane" + kExe;
    crashHandlerExe = installDir + "UnityCrashHandler64" + kExe;
  }
  void TearDown() override { installDir = gameExe = crashHandlerExe = ""; }
  TempDir dir_;
};

TEST_F(StopInstalledTest, EndsOnlyTheExactPathsOfGameAndCrashHandler) {
  ProcessCopy game(gameExe);
  ProcessCopy crash(crashHandlerExe);
  ProcessCopy otherFolder(dir_ / ("elsewhere/Zephane" + kExe));  // same file name
  ProcessCopy prefix(gameExe + "2");                             // path starts the same
  std::vector<ProcessCopy*> spared = {&otherFolder, &prefix};
  // A folder spelled in other letters (Windows: the same folder, so no second copy there).
  std::unique_ptr<ProcessCopy> otherCase;
  if (!kOnWindows) {
    otherCase = std::make_unique<ProcessCopy>(dir_ / "zephane/ZephaneLauncher/Zephane");
    spared.insert(spared.begin(), otherCase.get());
  }
  for (ProcessCopy* p : {&game, &crash}) ASSERT_TRUE(p->started());
  for (ProcessCopy* p : spared) ASSERT_TRUE(p->started());

  stopInstalledProcesses();

  EXPECT_TRUE(game.endedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(crash.endedWithin(std::chrono::seconds(5)));
  EXPECT_FALSE(spared.front()->endedWithin(std::chrono::milliseconds(200)));
  for (ProcessCopy* p : spared) EXPECT_FALSE(p->endedWithin(std::chrono::milliseconds(0)));
}

TEST_F(StopInstalledTest, EndsTheGameOfAnInstallationReachedThroughALinkedFolder) {
  // The kernel shows the real path; the installation folder is named through a link to it.
  ProcessCopy game(dir_ / ("real/Zephane/ZephaneLauncher/Zephane" + kExe));
  ASSERT_TRUE(game.started());
  // Another file only where letter case makes one (Windows: it would be the game's own file).
  std::unique_ptr<ProcessCopy> otherCase;
  if (!kOnWindows) {
    otherCase = std::make_unique<ProcessCopy>(dir_ / "real/Zephane/ZephaneLauncher/zephane");
    ASSERT_TRUE(otherCase->started());
  }
  if (!makeFolderLink(dir_ / "real", dir_ / "linked")) {
    ASSERT_TRUE(kOnWindows) << "no link made";
    GTEST_SKIP() << "no folder link can be made here (it needs a right this user lacks, and "
                    "Wine makes none)";
  }
  gameExe = dir_ / ("linked/Zephane/ZephaneLauncher/Zephane" + kExe);
  crashHandlerExe = dir_ / ("linked/Zephane/ZephaneLauncher/UnityCrashHandler64" + kExe);

  stopInstalledProcesses();

  EXPECT_TRUE(game.endedWithin(std::chrono::seconds(5)));
  if (otherCase) {
    EXPECT_FALSE(otherCase->endedWithin(std::chrono::milliseconds(200)));
  }
}

TEST_F(StopInstalledTest, ForcesAGameThatIgnoresThePoliteRequest) {
  ProcessCopy stubborn(gameExe, /*ignoreTerm=*/true);
  // Windows asks a program's windows to close: one without a display has none to ask.
  if (stubborn.noDisplay()) GTEST_SKIP() << "no display to show the game's window on";
  ASSERT_TRUE(stubborn.started());
  stopInstalledProcesses();
  EXPECT_TRUE(stubborn.endedWithin(std::chrono::seconds(5)));
}

TEST_F(StopInstalledTest, TerminateIfImagePathReportsWhetherThePathWasRead) {
  ProcessCopy other(dir_ / ("elsewhere/Zephane" + kExe));
  ASSERT_TRUE(other.started());
  EXPECT_TRUE(terminateIfImagePath(other.pid(), gameExe, crashHandlerExe));
  EXPECT_FALSE(other.endedWithin(std::chrono::milliseconds(100)));
  EXPECT_FALSE(terminateIfImagePath(0, gameExe, crashHandlerExe));
  EXPECT_FALSE(terminateIfImagePath(999999999, gameExe, crashHandlerExe));
  // Never this process, even when its own path is named.
  const std::string self = ownExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(terminateIfImagePath(ownProcessId(), self, self));
}

}  // namespace
