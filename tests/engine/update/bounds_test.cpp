// Files from the server are taken with bounds: a manifest that never ends, and packages whose
// body never ends, are cut off at once instead of being read for the whole time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/engine/update/update_fixture.h"
#include "tests/support/endless_server.h"

using namespace updatetest;

namespace {

// An endless update.xml once grew its download file by hundreds of megabytes before the
// transfer's time-out: the manifest is bounded to a few MiB.
TEST(UpdateBoundsTest, EndlessManifestIsCutOff) {
  TempDir work, install;
  EndlessServer server("<?xml version=\"1.0\"?>\n<Update>\n");
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_EQ(0, chdir(work.path().c_str()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, zpUpdate(server.url().c_str(), (install / "game/").c_str(), nullptr, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ZP_PLAN_NO_MANIFEST, updatePlanStatus());
  server.stop();
  EXPECT_LT(server.sent(), 64u << 20);
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(install / "game") ||
              std::filesystem::is_empty(install / "game", ec));
}

// A package of a hundred bytes whose body never ended was read for the whole time-out (gigabytes
// of it): each attempt now stops past the package's recorded size, for a required file fetched
// while planning and for the download workers alike. Once the server mends, the update ends.
TEST(UpdateBoundsTest, EndlessPackagesAreCutOff) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled);
    TempDir work, input, served, install;
    Tree tree = {{"core.req", textBytes(800, 4)}, {"readme.txt", textBytes(3000, 1)}};
    writeTree(input.path(), tree);
    makeRelease(input.path(), served.path(), "r1", false);
    EndlessServer server(std::string(1, '\x1f'));
    server.serveFiles(served.path(), ".pkg");
    ASSERT_TRUE(server.start()) << server.error();
    ManifestValues v;
    v.require = "missing.pak";  // the required file comes as a package while planning
    writeManifest(served.path(), server.url(), "r1", v);
    selectLoop(work, pooled);
    ASSERT_EQ(0, chdir(work.path().c_str()));
    uint64_t sentWhileEndless = 0;
    std::thread mend([&] {
      std::this_thread::sleep_for(std::chrono::seconds(4));
      sentWhileEndless = server.sent();
      server.setEndless(false);
    });
    RunResult r = runUpdate(server.url(), install / "game/", false, std::chrono::seconds(60));
    mend.join();
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(tree, installedTree(install / "game/"));
    // Every attempt took a few hundred bytes, plus what the sockets held.
    EXPECT_LT(sentWhileEndless, 64u << 20);
    std::string log = readAll(work / "Launcher.txt");
    EXPECT_NE(std::string::npos, log.find("fetch bound error")) << log;
  }
}

}  // namespace
