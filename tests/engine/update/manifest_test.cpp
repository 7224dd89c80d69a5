// The update manifest: what a missing one does, the values a loaded one offers, and limits that
// would otherwise hang or exhaust the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/engine/update/update_fixture.h"
#include "tests/support/fault_server.h"

using namespace updatetest;

namespace {

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chdir(work_.path().c_str()));
    selectLoop(work_, false);
  }
  TempDir work_, served_, install_;
};

TEST_F(ManifestTest, MissingManifestStartsNothing) {
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  std::string root = install_ / "game/";
  EXPECT_EQ(-1, zpUpdate(server.url().c_str(), root.c_str(), nullptr, false));
  EXPECT_EQ(ZP_PLAN_NO_MANIFEST, updatePlanStatus());
  updateStart(nullptr);
  EXPECT_FALSE(updateComplete());
  EXPECT_FALSE(updateComplete());
  EXPECT_FALSE(fileExists(work_ / "Launcher.txt"));
  EXPECT_FALSE(fileExists(root + "update.xml"));
  // The query keeps caches away; the base is joined as given.
  std::string base = server.url() + "x";
  EXPECT_EQ(-1, zpUpdate(base.c_str(), root.c_str(), nullptr, false));
  EXPECT_EQ(1, server.requests("xupdate.xml"));
}

TEST_F(ManifestTest, VersionValuesLastUntilCompletion) {
  TempDir input;
  writeTree(input.path(), {{"a.txt", "hello"}});
  makeRelease(input.path(), served_.path(), "r1", false);
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  std::string xml = readAll(served_ / "update.xml");
  xml.insert(xml.find("</Update>"),
             "\t<Pair key=\"launchVersionType\" value=\"3\"/>\n"
             "\t<Pair key=\"launchVersionName\" value=\"Beta\"/>\n"
             "\t<Pair key=\"launchVersionShortcut\" value=\"Zephane Beta\"/>\n");
  writeTextFile(served_ / "update.xml", xml);

  std::string root = install_ / "game/";
  ASSERT_GT(zpUpdate(server.url().c_str(), root.c_str(), nullptr, false), 0);
  EXPECT_EQ(3, getVersionType());
  EXPECT_STREQ("Beta", getVersionName());
  EXPECT_STREQ("Zephane Beta", getVersionShortcut());
  static int finishCalls = 0;
  zp_finish_callback finish = [](const char*, int) { ++finishCalls; };
  updateStart(finish);
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    done = updateComplete();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done);
  EXPECT_TRUE(updateComplete());
  EXPECT_EQ(1, finishCalls);  // a later call reports true and calls nothing
  EXPECT_EQ(nullptr, getVersionName());
  EXPECT_EQ("hello", readAll(root + "a.txt"));

  // A run whose manifest cannot be fetched does not inherit the completed run's state.
  std::string missing = server.url() + "gone/";
  EXPECT_EQ(-1, zpUpdate(missing.c_str(), root.c_str(), nullptr, false));
  updateStart(finish);
  EXPECT_FALSE(updateComplete());
  EXPECT_FALSE(updateComplete());
  EXPECT_EQ(1, finishCalls);
}

// "maxRunDownload" 0 would never start a download and a huge "maxWaitDownload" would allocate
// gigabytes of queue: both are brought into range.
TEST_F(ManifestTest, LimitsOutOfRangeStillUpdate) {
  TempDir input;
  Tree tree = {{"a.txt", "one"}, {"b.txt", "two"}, {"c/d.txt", "three"}};
  writeTree(input.path(), tree);
  makeRelease(input.path(), served_.path(), "r1", false);
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "new loop" : "old loop");
    selectLoop(work_, pooled);
    ManifestValues v;
    v.maxRun = 0;
    v.maxWait = 2000000000;
    writeManifest(served_.path(), server.url(), "r1", v);
    TempDir install;
    std::string root = install / "game/";
    RunResult run = runUpdate(server.url(), root, false, std::chrono::seconds(20));
    ASSERT_TRUE(run.completed);
    EXPECT_EQ(tree, installedTree(root));
  }
}

}  // namespace
