// Updates from a server that misbehaves on purpose: every fault is retried, shows in the log,
// and no damaged file is ever in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/common/store.h"
#include "engine/update/run.h"
#include "platform/file_system.h"
#include "runtime/file_kit.h"
#include "tests/engine/update/update_fixture.h"
#include "tests/support/fault_server.h"
#include "zephane/queue.h"

using namespace updatetest;

namespace {

using namespace engine::common;

Tree release1() {
  return {{"readme.txt", textBytes(3000, 1)},
          {"bin/game.bin", noiseBytes(60000, 2)},
          {"art/logo.png", noiseBytes(5000, 3)},
          {"core.req", textBytes(800, 4)},
          {"lib/one.dat", textBytes(1500, 5)},
          {"music/a.ogg", noiseBytes(30000, 6)}};
}

// The package name of every path of a release.
std::map<std::string, std::string> packages(const std::string& releaseDb) {
  std::map<std::string, std::string> out;
  zp_queue* items = zp_queue_create(1000);
  readItems(releaseDb.c_str(), items);
  while (zp_queue_size(items) > 0) {
    zp_item* item = static_cast<zp_item*>(zp_queue_pop(items));
    out[item->path] = item->md5 + std::string(".pkg");
    freeItem(item);
  }
  zp_queue_destroy(items);
  return out;
}

// Samples the installation while an update runs: every file in place must be whole and right
// (the expected content or, for a file that existed, its previous content).
class Watcher {
 public:
  Watcher(std::string root, Tree want, Tree before = {})
      : root_(std::move(root)), want_(std::move(want)), before_(std::move(before)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (const auto& [path, contents] : want_) {
          std::string got;
          if (!readInPlace(root_ + path, &got)) continue;
          auto old = before_.find(path);
          if (got != contents && (old == before_.end() || got != old->second)) {
            std::lock_guard<std::mutex> lock(mutex_);
            bad_.push_back(path);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  ~Watcher() { finish(); }

  // The file's bytes, read through a handle that lets the update rename over it meanwhile;
  // false when there is no file to read (not there yet, or Windows refusing the open at the
  // instant of a rename).
  static bool readInPlace(const std::string& path, std::string* bytes) {
    std::FILE* in = platformOpenStream(path, "rb");
    if (in == nullptr) return false;
    char buffer[16384];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes->append(buffer, n);
    const bool ok = !std::ferror(in);
    std::fclose(in);
    return ok;
  }

  std::vector<std::string> finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_;
  }

 private:
  std::string root_;
  Tree want_, before_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bad_;
};

class UpdateFaultsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chdir(work_.path().c_str()));
    selectLoop(work_, GetParam());
    updateSetStallTimeout(3);  // the fault server's stalls last longer
  }
  std::string log() { return readAll(work_ / "Launcher.txt"); }
  TempDir work_, input_, served_, install_;
};

TEST_P(UpdateFaultsTest, EveryFaultIsRetriedAndLogged) {
  writeTree(input_.path(), release1());
  std::string dir = makeRelease(input_.path(), served_.path(), "r1", false);
  auto pkg = packages(dir + kRemote);
  FaultServer server(served_.path());
  server.setStallSeconds(8);  // past the 6 s a small file is given
  server.script(pkg["readme.txt"], {Fault::NotFound, Fault::ServerError});
  server.script(pkg["bin/game.bin"], {Fault::Truncate, Fault::Corrupt});
  server.script(pkg["music/a.ogg"], {Fault::Drop});
  server.script(pkg["art/logo.png"], {Fault::Stall, Fault::Oversize});
  server.script(pkg["lib/one.dat"], {Fault::Corrupt});
  server.script(kRemote, {Fault::ServerError});
  server.script(kRequire, {Fault::Truncate});
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  std::string root = install_ / "game/";

  Watcher watcher(root, release1());
  RunResult run = runUpdate(server.url(), root, false);
  EXPECT_TRUE(watcher.finish().empty());
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(release1(), installedTree(root));
  EXPECT_GE(run.failedAttempts, 6);

  std::string text = log();
  const char* error = GetParam() ? "work error fileName = " : "download error fileName = ";
  EXPECT_NE(std::string::npos, text.find(std::string(error) + "readme.txt")) << text;
  EXPECT_GE(countLines(text, std::string(error) + "readme.txt"), 2);
  // The main loop took each failed attempt back out of the run queue.
  EXPECT_GE(countLines(text, "main Abort Kill thread filePath = readme.txt PID="), 2) << text;
  if (!GetParam()) {
    EXPECT_GE(countLines(text, "download error = readme.txt PID="), 2) << text;
  }
  EXPECT_NE(std::string::npos, text.find("code=18")) << "truncated body";
  EXPECT_NE(std::string::npos, text.find("digest error fileName = bin/game.bin")) << text;
  EXPECT_NE(std::string::npos, text.find("digest error fileName = lib/one.dat"));
  EXPECT_NE(std::string::npos, text.find("code=52")) << "dropped connection";
  EXPECT_NE(std::string::npos, text.find("code=28")) << "stall past the time-out";
  // The old loop repeats a timed-out transfer within its dispatch; a pooled worker gives the
  // attempt back. Either way the state printed is the running one.
  EXPECT_EQ(1u, linesWith(text, {std::string(error) + "art/logo.png PID=",
                                 GetParam() ? "code=28 state=1 Id=3" : "code=28 state=1 Id=5"})
                    .size())
      << text;
  EXPECT_NE(std::string::npos, text.find("size error fileName = art/logo.png")) << text;
  EXPECT_NE(std::string::npos, text.find("status=500")) << "release database";
  EXPECT_NE(std::string::npos, text.find(std::string("fetch error. url=") + server.url() + "r1/" + kRequire));
  for (Fault f : {Fault::NotFound, Fault::ServerError, Fault::Truncate, Fault::Corrupt, Fault::Drop,
                  Fault::Stall, Fault::Oversize})
    EXPECT_GE(server.served(f), 1) << faultName(f);
}

// A task that keeps failing waits longer before each attempt, and the others go on meanwhile.
TEST_P(UpdateFaultsTest, FailingTaskBacksOffWithoutHoldingOthers) {
  writeTree(input_.path(), release1());
  std::string dir = makeRelease(input_.path(), served_.path(), "r1", false);
  auto pkg = packages(dir + kRemote);
  FaultServer server(served_.path());
  server.script(pkg["readme.txt"], {Fault::NotFound, Fault::NotFound, Fault::NotFound, Fault::NotFound});
  ASSERT_TRUE(server.start());
  ManifestValues v;
  v.maxRun = 1;  // even with one download at a time the others pass it
  writeManifest(served_.path(), server.url(), "r1", v);
  std::string root = install_ / "game/";

  std::vector<std::string> order;
  std::vector<int> readmeFailures;  // the attempt counter of each failed attempt
  auto start = std::chrono::steady_clock::now();
  double readmeAt = 0;
  gOnProgress = [&](const char* path, int done, int total) {
    std::string p = std::string(path).substr(root.size());
    if (done == 0) {
      if (p == "readme.txt") readmeFailures.push_back(total);
      return;
    }
    order.push_back(p);
    if (p == "readme.txt")
      readmeAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  RunResult run = runUpdate(server.url(), root, false);
  gOnProgress = nullptr;
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(release1(), installedTree(root));
  EXPECT_EQ(5, server.requests("r1/" + pkg["readme.txt"]));  // no flood
  EXPECT_EQ(4, run.failedAttempts);
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4}), readmeFailures);
  EXPECT_GE(readmeAt, 3.5);  // 0.25 + 0.5 + 1 + 2 seconds of pauses
  ASSERT_FALSE(order.empty());
  EXPECT_EQ("readme.txt", order.back());
  // The main loop slept through the pauses instead of spinning on a core.
  EXPECT_LT(updateMainLoopCpuSeconds(), 1.0);
}

// A changed required file whose fetch fails during planning is checked, retried and, when it
// still fails, handed to the main loop; it ends in place either way.
TEST_P(UpdateFaultsTest, RequiredFileFaultsDuringPlanning) {
  writeTree(input_.path(), release1());
  makeRelease(input_.path(), served_.path(), "r1", false);
  Tree next = release1();
  next["core.req"] = textBytes(900, 40);
  TempDir input2;
  writeTree(input2.path(), next);
  std::string dir2 = makeRelease(input2.path(), served_.path(), "r2", false);
  auto pkg = packages(dir2 + kRemote);
  FaultServer server(served_.path());
  server.script(pkg["core.req"], {Fault::Corrupt, Fault::NotFound, Fault::Truncate, Fault::NotFound});
  ASSERT_TRUE(server.start());
  std::string root = install_ / "game/";
  writeManifest(served_.path(), server.url(), "r1");
  ASSERT_TRUE(runUpdate(server.url(), root, false).completed);

  writeManifest(served_.path(), server.url(), "r2");
  Watcher watcher(root, next, release1());
  RunResult run = runUpdate(server.url(), root, false);
  EXPECT_TRUE(watcher.finish().empty());
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(next, installedTree(root));
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("fetch digest error. url=")) << text;
  EXPECT_NE(std::string::npos, text.find("zp_download error. url="));
  EXPECT_NE(std::string::npos, text.find("main push task = core.req"));
}

// A package that cannot be written where it must go is a failed attempt, not an installed file.
TEST_P(UpdateFaultsTest, FailedWriteIsRetried) {
  writeTree(input_.path(), release1());
  makeRelease(input_.path(), served_.path(), "r1", false);
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  std::string root = install_ / "game/";
  // A folder stands where the download of readme.txt is to be written.
  std::string md5 = packages(served_ / ("r1/" + std::string(kRemote)))["readme.txt"];
  md5.resize(32);
  zp_item readme{};
  readme.path = const_cast<char*>("readme.txt");
  readme.md5 = md5.data();
  const std::string blocked = engine::update::partialStem(root, &readme);
  fs::create_directories(blocked + ".part");  // where a plain package is fetched
  fs::create_directories(blocked + ".zpdl");  // where a compressed one is inflated
  RunResult run = runUpdate(server.url(), root, false);
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(release1(), installedTree(root));
  EXPECT_GE(run.failedAttempts, 1);
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("write error fileName = readme.txt PID=")) << text;
  EXPECT_NE(std::string::npos, text.find("code=23")) << text;
  EXPECT_NE(std::string::npos, text.find("path=" + root + ".zpdownload/")) << text;
}

// A package the server keeps getting wrong ends the update after a bounded number of attempts
// instead of being fetched every few seconds for ever; what was installed stays.
TEST_P(UpdateFaultsTest, PackageThatIsAlwaysWrongEndsTheUpdate) {
  struct Case {
    Fault fault;
    int status;
  };
  for (const Case& c : {Case{Fault::NotFound, 404}, Case{Fault::Corrupt, 200}}) {
    SCOPED_TRACE(faultName(c.fault));
    TempDir input, served, install;
    writeTree(input.path(), release1());
    std::string dir = makeRelease(input.path(), served.path(), "r1", false);
    auto pkg = packages(dir + kRemote);
    FaultServer server(served.path());
    server.script(pkg["bin/game.bin"], std::vector<Fault>(20, c.fault));
    ASSERT_TRUE(server.start());
    writeManifest(served.path(), server.url(), "r1");
    std::string root = install / "game/";

    updateSetAttemptBound(3);
    RunResult run = runUpdate(server.url(), root, false);
    updateSetAttemptBound(0);
    ASSERT_TRUE(run.completed);
    EXPECT_EQ(ZP_RUN_FAILED, updateRunStatus());
    EXPECT_EQ(3, server.requests("r1/" + pkg["bin/game.bin"]));
    zp_update_failure failure;
    updateLastFailure(&failure);
    EXPECT_EQ(ZP_FAIL_DOWNLOADS, failure.kind);
    EXPECT_EQ(c.status, failure.http_status);
    EXPECT_EQ(server.url() + "r1/" + pkg["bin/game.bin"], failure.url);
    EXPECT_EQ(root + "bin/game.bin", failure.path);
    EXPECT_FALSE(fileExists(root + "bin/game.bin"));
    EXPECT_EQ(release1().at("readme.txt"), readAll(root + "readme.txt"));
    EXPECT_NE(std::string::npos, log().find("update failed: bin/game.bin failed 3 attempts"));
  }
}

// A stop ends the update within moments even while a transfer hangs: nothing more is started,
// what was installed stays recorded, and no partial file is left in place.
TEST_P(UpdateFaultsTest, StopEndsAHangingUpdateAndKeepsWhatIsInstalled) {
  writeTree(input_.path(), release1());
  std::string dir = makeRelease(input_.path(), served_.path(), "r1", false);
  auto pkg = packages(dir + kRemote);
  FaultServer server(served_.path());
  server.setStallSeconds(60);
  server.script(pkg["bin/game.bin"], {Fault::Stall});
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  std::string root = install_ / "game/";

  RunResult result;
  // Counted apart: the main loop reports while this thread waits for the count.
  std::atomic<int> installed{0};
  gOnProgress = [&installed](const char*, int done, int) {
    if (done > 0) installed++;
  };
  gRun = &result;
  result.queued = zpUpdate(server.url().c_str(), root.c_str(), recordProgress, false);
  ASSERT_GT(result.queued, 0);
  updateStart(recordFinish);
  EXPECT_EQ(ZP_RUN_RUNNING, updateRunStatus());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (installed.load() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(4, installed.load()) << "every file but the stalled one (the required one came first)";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stalled transfer runs

  auto stopped = std::chrono::steady_clock::now();
  updateStop();
  while (!updateComplete() && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gRun = nullptr;
  gOnProgress = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
  EXPECT_EQ(ZP_RUN_STOPPED, updateRunStatus());
  EXPECT_EQ(1, result.finishCalls);
  EXPECT_FALSE(fileExists(root + "bin/game.bin"));
  EXPECT_FALSE(fileExists(root + "bin/game.bin.zpdl"));
  zp_queue* rows = zp_queue_create(100);
  readItems((root + kLocal).c_str(), rows);
  EXPECT_EQ(5, zp_queue_size(rows)) << "the installed files are recorded";
  freeItems(rows);
  zp_queue_destroy(rows);
  zp_update_failure failure;
  updateLastFailure(&failure);
  EXPECT_EQ(ZP_FAIL_NONE, failure.kind);

  // The next run fetches only what is missing.
  server.script(pkg["bin/game.bin"], {});
  RunResult rerun = runUpdate(server.url(), root, false);
  ASSERT_TRUE(rerun.completed);
  EXPECT_EQ(ZP_RUN_COMPLETE, updateRunStatus());
  EXPECT_EQ(1, rerun.installed);
  EXPECT_EQ(release1(), installedTree(root));
}

INSTANTIATE_TEST_SUITE_P(Loops, UpdateFaultsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "NewLoop" : "OldLoop";
                         });

}  // namespace

// A partial is found again only by its name: the digest (in lower case), a dash and the hash of
// the item's path, in the subfolder named by the hash's last two digits. Names earlier runs left
// must keep being found.
TEST(PartialNameTest, NamesStayThoseEarlierRunsLeft) {
  zp_item item{};
  item.path = const_cast<char*>("maps/Île 2.bsp");
  item.md5 = const_cast<char*>("0123456789ABCDEFabcdef0123456789");
  char want[64];
  std::snprintf(want, sizeof want, "0123456789abcdefabcdef0123456789-%016llx",
                static_cast<unsigned long long>(zp::nameHash(item.path)));
  EXPECT_EQ(want, engine::update::partialKey(&item));
  EXPECT_EQ(std::string("root/.zpdownload/") + (want + std::strlen(want) - 2) + "/" + want,
            engine::update::partialStem("root/", &item));
}
