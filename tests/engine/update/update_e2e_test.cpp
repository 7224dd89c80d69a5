// Whole updates against a real nginx on 127.0.0.1 serving releases made by zpMake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/common/store.h"
#include "tests/engine/update/update_fixture.h"
#include "zephane/queue.h"
#include "zephane/sqlite.h"

using namespace updatetest;

// The offline test hands this to the engine as its online check and takes the connection away.
static std::atomic<bool> gOnline{true};
static bool scriptedOnline() { return gOnline.load(); }

namespace {

using namespace engine::common;

Tree firstRelease() {
  return {{"readme.txt", textBytes(3000, 1)},
          {"bin/game.bin", noiseBytes(70000, 2)},
          {"art/logo.png", noiseBytes(5000, 3)},
          {"art/empty.png", ""},
          {"core.req", textBytes(800, 4)},
          {"lib/deep/one.dat", textBytes(1200, 5)},
          {"lib/deep/two.dat", textBytes(1200, 5)},
          {"music/a.ogg", noiseBytes(40000, 6)}};
}

// Changed, removed, added files and a changed required file.
Tree secondRelease() {
  Tree t = firstRelease();
  t["readme.txt"] = textBytes(3100, 11);
  t.erase("bin/game.bin");
  t["new/added.txt"] = textBytes(900, 12);
  t["core.req"] = textBytes(850, 13);
  t["art/logo.png"] = noiseBytes(5200, 14);
  return t;
}

int rowCount(const std::string& db) {
  zp_queue* items = zp_queue_create(1000);
  readItems(db.c_str(), items);
  int n = zp_queue_size(items);
  freeItems(items);
  zp_queue_destroy(items);
  return n;
}

// Every row of a package database as path -> "md5 require capacity usize compress extract".
std::map<std::string, std::string> itemRows(const std::string& db) {
  std::map<std::string, std::string> rows;
  zp_queue* items = zp_queue_create(1000);
  readItems(db.c_str(), items);
  while (zp_queue_size(items) > 0) {
    zp_item* item = static_cast<zp_item*>(zp_queue_pop(items));
    rows[item->path] = std::string(item->md5) + " " + std::to_string(item->require) + " " +
                       std::to_string(item->capacity) + " " + std::to_string(item->usize) + " " +
                       std::to_string(item->compress) + " " + std::to_string(item->extract);
    freeItem(item);
  }
  zp_queue_destroy(items);
  return rows;
}

// The host is told once per installed file, after it is in place, with the bytes installed so
// far growing to the bytes queued; the finish callback comes once with the bytes queued.
void expectCallbacks(const RunResult& run, int installedFiles) {
  EXPECT_EQ(1, run.finishCalls);
  EXPECT_EQ(run.queued, run.finishedTotal);
  EXPECT_EQ(installedFiles, int(run.installedCalls.size()));
  EXPECT_EQ(0, run.toldBeforeInPlace);
  int last = 0;
  for (const auto& [done, total] : run.installedCalls) {
    EXPECT_EQ(run.queued, total);
    EXPECT_GE(done, last);
    last = done;
  }
  EXPECT_EQ(run.queued, last);
}

struct LoopCase {
  const char* name;
  bool pooled;
  bool encrypted;
  int maxRun;
};

class UpdateE2eTest : public ::testing::TestWithParam<LoopCase> {
 protected:
  void SetUp() override {
    gOnline = true;
    ASSERT_EQ(0, chdir(work_.path().c_str()));  // the engine log lands here
  }
  TempDir work_;
};

TEST_P(UpdateE2eTest, InstallsChangesAndSettles) {
  const LoopCase& c = GetParam();
  TempDir input1, input2, served, install;
  writeTree(input1.path(), firstRelease());
  writeTree(input2.path(), secondRelease());
  Nginx nginx(served.path());
  ASSERT_TRUE(nginx.start());
  ManifestValues v;
  v.maxRun = c.maxRun;
  selectLoop(work_, c.pooled);
  std::string root = install / "game/";

  makeRelease(input1.path(), served.path(), "r1", c.encrypted);
  writeManifest(served.path(), nginx.url(), "r1", v);
  RunResult first = runUpdate(nginx.url(), root, c.encrypted);
  ASSERT_TRUE(first.completed);
  EXPECT_EQ("r1", first.finishedRelease);
  EXPECT_EQ(0, first.failedAttempts);
  EXPECT_EQ(firstRelease(), installedTree(root));
  EXPECT_EQ(int(firstRelease().size()), rowCount(root + kLocal));
  // Every state row carries its release row's values, the required file's included.
  EXPECT_EQ(itemRows(root + kRemote), itemRows(root + kLocal));
  expectCallbacks(first, int(firstRelease().size()) - 1);  // all but the required file
  std::string log1 = readAll(work_ / "Launcher.txt");
  // The required file came with the archive, not as a download of its own.
  EXPECT_EQ(std::string::npos, log1.find("main push task = core.req"));
  EXPECT_NE(std::string::npos, log1.find("main push task = bin/game.bin"));
  // No more downloads run at once than the manifest allows.
  for (const std::string& line : linesWith(log1, {"main push task = "})) {
    size_t at = line.find(" rq=");
    ASSERT_NE(std::string::npos, at) << line;
    EXPECT_LE(atoi(line.c_str() + at + 4), c.maxRun) << line;
  }
  EXPECT_NE(std::string::npos, log1.find(c.pooled ? "start new loop thread" : "start old loop thread"));
  EXPECT_NE(std::string::npos, log1.find("Launcher Quit."));

  // A file the release never had stays.
  writeTextFile(root + "user/notes.txt", "mine");
  makeRelease(input2.path(), served.path(), "r2", c.encrypted);
  writeManifest(served.path(), nginx.url(), "r2", v);
  RunResult second = runUpdate(nginx.url(), root, c.encrypted);
  ASSERT_TRUE(second.completed);
  Tree want = secondRelease();
  want["user/notes.txt"] = "mine";
  EXPECT_EQ(want, installedTree(root));
  // readme.txt, new/added.txt and art/logo.png; the changed required file came during planning.
  expectCallbacks(second, 3);
  auto released = itemRows(root + kRemote);
  auto state = itemRows(root + kLocal);
  for (const auto& [path, values] : released) EXPECT_EQ(values, state[path]) << path;
  // The removed file's row went with it, and so did the folder it left empty.
  EXPECT_EQ(0u, state.count("bin/game.bin"));
  EXPECT_EQ(released.size(), state.size());
  EXPECT_FALSE(fs::exists(root + "bin"));
  std::string log2 = readAll(work_ / "Launcher.txt");
  EXPECT_EQ(std::string::npos, log2.find("main push task = lib/deep/one.dat"));
  EXPECT_NE(std::string::npos, log2.find("main push task = new/added.txt"));

  RunResult third = runUpdate(nginx.url(), root, c.encrypted);
  ASSERT_TRUE(third.completed);
  EXPECT_EQ(0, third.queued);
  expectCallbacks(third, 0);
  EXPECT_EQ(want, installedTree(root));
}

INSTANTIATE_TEST_SUITE_P(Loops, UpdateE2eTest,
                         ::testing::Values(LoopCase{"OldPlainRun1", false, false, 1},
                                           LoopCase{"NewPlainRun8", true, false, 8},
                                           LoopCase{"OldEncryptedRun8", false, true, 8},
                                           LoopCase{"NewEncryptedRun1", true, true, 1}),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return i.param.name; });

// A download that outlasts the statistics tick (more than ten seconds after the start): the tick
// logs the queue counts before and after the completion pass and, with nothing left to
// dispatch, walks the run queue and prints every task in it.
class UpdateE2eStatisticsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_EQ(0, chdir(work_.path().c_str())); }
  TempDir work_;
};

TEST_P(UpdateE2eStatisticsTest, TickPrintsRunningTasks) {
  bool pooled = GetParam();
  TempDir input, served, install;
  // 8 MiB is given 27 s at the starting speed estimate; served at about 520 kB/s it takes 16.
  Tree tree = {{"big.png", noiseBytes(8 << 20, 7)}, {"small.txt", textBytes(500, 8)}};
  writeTree(input.path(), tree);
  Nginx nginx(served.path(), 520000);
  ASSERT_TRUE(nginx.start());
  selectLoop(work_, pooled);
  makeRelease(input.path(), served.path(), "r1", false);
  writeManifest(served.path(), nginx.url(), "r1");
  std::string root = install / "game/";
  RunResult run = runUpdate(nginx.url(), root, false);
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(tree, installedTree(root));

  std::string text = readAll(work_ / "Launcher.txt");
  // One tick at least (a slow machine may see a second one while the transfer still runs).
  EXPECT_LE(1, countLines(text, "main tick1 rq=1 uq=0 wq=0\n")) << text;
  EXPECT_LE(1, countLines(text, "main tick2 rq=1 uq=0 wq=0\n")) << text;
  auto lines = linesWith(text, {"main tick task big.png state=1 freq=1 "});
  ASSERT_LE(1u, lines.size()) << text;
  const std::string& line = lines[0];
  if (pooled) {
    EXPECT_EQ(line.size() - strlen("main tick task big.png state=1 freq=1 rq=0"),
              line.find("main tick task big.png state=1 freq=1 rq=0"))
        << line;
  } else {
    // ... PID=<worker> rq=0 bt=<start, seconds since 1970> to=<seconds allowed>
    EXPECT_NE(std::string::npos, line.find(" PID=")) << line;
    EXPECT_NE(std::string::npos, line.find(" rq=0 bt=")) << line;
    EXPECT_EQ(line.size() - strlen(" to=27.000000"), line.find(" to=27.000000")) << line;
    // The time-out grows with the file's size over the speed estimate, and is never below 6 s.
    EXPECT_EQ(1u, linesWith(text, {"download fileName = big.png PID=",
                                   " dsize=300.00 to=27.000000 Id=10"})
                      .size());
    EXPECT_EQ(1u, linesWith(text, {"download fileName = small.txt PID=",
                                   " dsize=300.00 to=6.000000 Id=10"})
                      .size());
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, UpdateE2eStatisticsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "NewLoop" : "OldLoop";
                         });

class UpdateE2eOfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chdir(work_.path().c_str()));
    updateSetOnlineCheck(scriptedOnline);
  }
  void TearDown() override {
    updateSetOnlineCheck(nullptr);
    gOnline = true;
  }
  TempDir work_;
};

// While the machine is offline the main loop does nothing, not even its statistics tick, and
// picks up as soon as the connection returns.
TEST_F(UpdateE2eOfflineTest, WaitsForTheConnection) {
  TempDir input, served, install;
  writeTree(input.path(), firstRelease());
  Nginx nginx(served.path());
  ASSERT_TRUE(nginx.start());
  selectLoop(work_, true);
  makeRelease(input.path(), served.path(), "r1", false);
  writeManifest(served.path(), nginx.url(), "r1");
  std::string root = install / "game/";

  gOnline = false;
  int queued = zpUpdate(nginx.url().c_str(), root.c_str(), recordProgress, false);
  ASSERT_GT(queued, 0);
  updateStart(recordFinish);
  std::this_thread::sleep_for(std::chrono::milliseconds(11500));  // past a statistics tick
  std::string offline = readAll(work_ / "Launcher.txt");
  EXPECT_FALSE(updateComplete());
  EXPECT_EQ(std::string::npos, offline.find("main tick1"));
  EXPECT_EQ(std::string::npos, offline.find("main push task"));
  EXPECT_FALSE(fileExists(root + "bin/game.bin"));

  gOnline = true;
  bool done = false;
  for (int i = 0; i < 1500 && !done; ++i) {
    done = updateComplete();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(firstRelease(), installedTree(root));
  EXPECT_NE(std::string::npos, readAll(work_ / "Launcher.txt").find("main tick1"));
  // Twelve seconds of waiting, offline and for downloads, without keeping a core busy.
  EXPECT_LT(updateMainLoopCpuSeconds(), 1.0);
}

}  // namespace
