// Update planning against hostile or damaged releases: what the server names must never reach
// outside the installation folder, a release that cannot be read deletes nothing, and required
// files are recorded only when they are really in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/common/store.h"
#include "tests/engine/update/update_fixture.h"
#include "tests/support/fault_server.h"
#include "zephane/md5.h"
#include "zephane/queue.h"
#include "zephane/sqlite.h"
#include "zephane/strings.h"

using namespace updatetest;

namespace {

using namespace engine::common;

// Runs zpUpdate, mostly through runUpdate, against a local FaultServer and then checks four
// things: the plan status, the installed tree, the engine log and what the server was asked for.
// Each test first puts a release and an update.xml into a served folder, either made by the maker
// or written row by row, and damages it where the case needs that. The server has to be started
// before writeManifest, because the manifest carries its URL. The installation root lies two
// folders below a temporary directory, so a path that climbs out still lands where readTree can
// see it.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine writes Launcher.txt to the current directory, and log() reads it back from work_,
    // so this has to come before any update.
    ASSERT_EQ(0, chdir(work_.path().c_str()));
    selectLoop(work_, false);
    root_ = outside_ / "install/game/";
  }
  std::string log() { return readAll(work_ / "Launcher.txt"); }

  // A release folder whose database is written row by row by the test.
  void writeRows(const std::string& db, const std::vector<std::pair<std::string, std::string>>& rows,
                 const std::string& contents) {
    // An ASSERT that fails here leaves only this helper, not the test that called it. Both size
    // columns get the length of contents, which fits a package stored as the plain bytes.
    zp_sqlite* sqlite = zp_sqlite_open(db.c_str());
    ASSERT_NE(nullptr, sqlite);
    ASSERT_TRUE(createItemTable(sqlite));
    for (const auto& [path, md5] : rows)
      ASSERT_TRUE(writeItem(nullptr, sqlite, path.c_str(), md5.c_str(), nullptr, 0,
                            int(contents.size()), int(contents.size()), 0, 0));
    zp_sqlite_close(sqlite);
  }

  TempDir work_, served_, outside_;
  // Ends in a slash, because the tests append file names to it directly.
  std::string root_;
};

// Mixes one good row with twelve bad ones in a single release, so the test shows both that the bad
// rows are refused and that they do not stop the good one from being installed.
TEST_F(PlanTest, HostileReleaseDatabaseStaysInside) {
  const std::string contents = "payload";
  char* digest = zp_md5_of_string(contents.c_str());
  std::string md5 = digest;
  zp_free(digest);
  // The package is named after the MD5 of its contents, which is the name the rows below lead to.
  writeTextFile(served_ / ("r1/" + md5 + ".pkg"), contents);
  // Every row names a real package, so anything not refused would be written.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"ok.txt", md5},
      {"../escape.txt", md5},
      {"sub/../../../escape2.txt", md5},
      {outside_ / "absolute.txt", md5},
      {"a\\..\\..\\back.txt", md5},
      {"C:/drive.txt", md5},
      {"c:drive2.txt", md5},
      {"dir//double.txt", md5},
      {"./dot.txt", md5},
      {std::string(1100, 'x'), md5},
      {kLocal, md5},
      // The name ok.txt is streamed to before it is renamed into place.
      {"ok.txt.zpdl", md5},
      {"named.txt", "../../../../etc/passwd"},
  };
  writeRows(served_ / ("r1/" + std::string(kRemote)), rows, contents);
  // The installation's own state remembers a hostile path: stale-file removal must not follow it.
  writeTextFile(outside_ / "install/victim.txt", "keep me");
  // The state is written before the first run, so the update meets it as an existing installation.
  // From root_, "../victim.txt" is install/victim.txt, and as the release has no such row, it
  // counts as a stale file to remove.
  zp_sqlite* state = zp_sqlite_open((root_ + kLocal).c_str());
  ASSERT_NE(nullptr, state);
  ASSERT_TRUE(createItemTable(state));
  ASSERT_TRUE(writeItem(nullptr, state, "../victim.txt", md5.c_str(), nullptr, 0, 1, 1, 0, 0));
  zp_sqlite_close(state);

  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  RunResult run = runUpdate(server.url(), root_, false);
  ASSERT_TRUE(run.completed);

  EXPECT_EQ("payload", readAll(root_ + "ok.txt"));
  EXPECT_EQ("keep me", readAll(outside_ / "install/victim.txt"));
  Tree everything = readTree(outside_.path());
  // Looks at the whole temporary directory rather than the root: "../escape.txt" would show up as
  // install/escape.txt and "sub/../../../escape2.txt" as escape2.txt, both without the
  // install/game/ prefix.
  for (const auto& [path, _] : everything)
    EXPECT_TRUE(path.rfind("install/game/", 0) == 0 || path == "install/victim.txt") << path;
  // The exact set also catches bad names that would stay inside the root, such as dot.txt,
  // named.txt or a leftover ok.txt.zpdl.
  EXPECT_EQ(std::set<std::string>({"ok.txt", "update.xml", "update.lock", kRemote, kLocal}),
            [&] {
              std::set<std::string> s;
              for (const auto& [p, _] : readTree(root_)) s.insert(p);
              return s;
            }());
  std::string text = log();
  // One refusal is logged per bad row: 13 rows less ok.txt makes 12.
  EXPECT_EQ(int(rows.size()) - 1, countLines(text, "item refused.")) << text;
  EXPECT_NE(std::string::npos, text.find("stale path refused. path=../victim.txt"));
  // The MD5 column becomes part of a package's URL, so a bad one has to be refused before any
  // request is sent.
  for (const std::string& line : server.journal()) EXPECT_EQ(std::string::npos, line.find("passwd"));
}

TEST_F(PlanTest, HostileManifestNamesAreRefused) {
  struct Case {
    const char* remote;
    const char* local;
    const char* require;
    int status;
  };
  // A bad database name ends the plan with ZP_PLAN_BAD_MANIFEST. A bad archive name is refused on
  // its own and planning goes on, and since no release was made in served_, that last case ends at
  // the absent release database.
  const Case cases[] = {
      {"../package.db", kLocal, kRequire, ZP_PLAN_BAD_MANIFEST},
      {kRemote, "../state.db", kRequire, ZP_PLAN_BAD_MANIFEST},
      {kRemote, "/tmp/state.db", kRequire, ZP_PLAN_BAD_MANIFEST},
      {kRemote, "", kRequire, ZP_PLAN_BAD_MANIFEST},
      {"x\\package.db", kLocal, kRequire, ZP_PLAN_BAD_MANIFEST},
      {kRemote, kLocal, "../require.pak", ZP_PLAN_NO_RELEASE_DB},
  };
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " " + c.local + " " + c.require);
    ManifestValues v;
    v.remote = c.remote;
    v.local = c.local;
    v.require = c.require;
    writeManifest(served_.path(), server.url(), "r1", v);
    // The manifest itself was fetched, so the result is 0 and not the -1 of a missing manifest;
    // only updatePlanStatus() tells the cases apart.
    EXPECT_EQ(0, zpUpdate(server.url().c_str(), root_.c_str(), nullptr, false));
    EXPECT_EQ(c.status, updatePlanStatus());
    updateStart(nullptr);
    // After a refused manifest there is no run to complete, so updateComplete() stays false. The
    // other case does complete and is polled for at least 5 seconds, 500 rounds of 10 ms.
    if (c.status == ZP_PLAN_BAD_MANIFEST) {
      EXPECT_FALSE(updateComplete());
    } else {
      bool done = false;
      for (int i = 0; i < 500 && !done; ++i) {
        done = updateComplete();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(done);
    }
    for (const auto& [path, _] : readTree(outside_.path()))
      EXPECT_EQ(0u, path.rfind("install/game/", 0)) << path;
    EXPECT_NE(std::string::npos, log().find("manifest refused."));
  }
  for (const std::string& line : server.journal()) EXPECT_EQ(std::string::npos, line.find("require.pak"));
}

// The release database cannot be deciphered with the installation's key: nothing is installed
// and, above all, nothing installed is taken for stale and deleted.
TEST_F(PlanTest, UnreadableReleaseDeletesNothing) {
  TempDir input;
  Tree tree = {{"a.txt", textBytes(2000, 1)}, {"b/c.bin", noiseBytes(3000, 2)}, {"core.req", "req"}};
  writeTree(input.path(), tree);
  makeRelease(input.path(), served_.path(), "r1", true);
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  // This first run with the matching key shows that the release is readable, so the failure below
  // comes from the changed key alone.
  ASSERT_TRUE(runUpdate(server.url(), root_, true).completed);
  ASSERT_EQ(tree, installedTree(root_));

  selectLoop(work_, false, "another key");
  RunResult run = runUpdate(server.url(), root_, true);
  // A run without a readable release still completes, so the host is not left waiting; the plan
  // status carries the failure.
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(ZP_PLAN_NO_RELEASE_DB, updatePlanStatus());
  EXPECT_EQ(0, run.queued);
  EXPECT_EQ(tree, installedTree(root_));
  EXPECT_NE(std::string::npos, log().find("release database unreadable."));
}

// The key of enciphered release databases comes from the launch configuration.
TEST_F(PlanTest, CipherKeyFromLaunchConfiguration) {
  TempDir input;
  Tree tree = {{"a.txt", textBytes(2000, 1)}, {"b.png", noiseBytes(100, 2)}};
  writeTree(input.path(), tree);
  std::string config = served_ / "make.xml";
  writeTextFile(config, "<Make>\n<Pair key=\"Input\" value=\"" + input.path() + "\"/>\n"
                        "<Pair key=\"Output\" value=\"" + served_.path() + "\"/>\n"
                        "<Pair key=\"Remote\" value=\"" + kRemote + "\"/>\n"
                        "<Pair key=\"cipherKey\" value=\"s3cret!\"/>\n</Make>\n");
  // The version names the release folder that the manifest below points to, so it is set before
  // zpMake runs.
  makeSetVersion("r1");
  zpMake(config.c_str(), nullptr, nullptr, true);
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");

  // Running with the wrong key first also shows that a failed attempt does not stand in the way of
  // the later one with the right key.
  RunResult wrong = runUpdate(server.url(), root_, true);  // the default key
  EXPECT_TRUE(wrong.completed);
  EXPECT_EQ(ZP_PLAN_NO_RELEASE_DB, updatePlanStatus());
  selectLoop(work_, false, "s3cret!");
  EXPECT_TRUE(runUpdate(server.url(), root_, true).completed);
  EXPECT_EQ(ZP_PLAN_OK, updatePlanStatus());
  EXPECT_EQ(tree, installedTree(root_));
}

// On a first installation a required file the archive did not deliver is fetched at once, not
// recorded as present.
TEST_F(PlanTest, RequiredFileMissingFromArchiveIsFetched) {
  TempDir input;
  Tree tree = {{"first.req", textBytes(700, 1)}, {"second.req", textBytes(900, 2)},
               {"plain.txt", textBytes(400, 3)}};
  writeTree(input.path(), tree);
  std::string dir = makeRelease(input.path(), served_.path(), "r1", false);
  // Keep only the archive's first record.
  std::string archive = readAll(dir + kRequire);
  ASSERT_GT(archive.size(), 8u);
  uint32_t n = 0, d = 0;
  memcpy(&n, archive.data(), 4);
  memcpy(&d, archive.data() + 4, 4);
  // A record is two 32-bit lengths, n for the name and d for the data, followed by the name and
  // then the data. The first one therefore ends at 8 + n + d, and a strictly longer archive proves
  // that there is something after it to cut off.
  ASSERT_LT(8u + n + d, archive.size());
  std::string kept = archive.substr(8, n);
  writeTextFile(dir + kRequire, archive.substr(0, 8 + n + d));

  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  RunResult run = runUpdate(server.url(), root_, false);
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(tree, installedTree(root_));
  // The test does not rely on the order in which the maker packs the two required files: the name
  // read from the kept record decides which one is missing.
  std::string missing = kept == "first.req" ? "second.req" : "first.req";
  // Finds the missing file's package name in the release database. Popped items belong to the
  // caller, so each is freed after its MD5 has been copied; the queue's 10 places are enough for
  // the three rows.
  auto pkg = [&] {
    zp_queue* items = zp_queue_create(10);
    readItems((dir + kRemote).c_str(), items);
    std::string name;
    while (zp_queue_size(items) > 0) {
      zp_item* item = static_cast<zp_item*>(zp_queue_pop(items));
      if (missing == item->path) name = std::string(item->md5) + ".pkg";
      freeItem(item);
    }
    zp_queue_destroy(items);
    return name;
  }();
  EXPECT_EQ(1, server.requests("r1/" + pkg));
  // One request for the package but no main-loop task for the file means that it was fetched
  // during planning and not queued a second time.
  EXPECT_EQ(0, countLines(log(), "main push task = " + missing));
}

// A release without required files has no archive: the first installation asks for it once and
// goes on. An archive the server failed to send is asked for again.
TEST_F(PlanTest, MissingArchiveIsAskedForOnce) {
  struct Case {
    const char* name;
    Tree tree;
    std::vector<Fault> faults;
    int requests;
  };
  // With no archive on the server, the single request is not repeated. In the second case the
  // scripted fault uses up the first request and the retry gets the archive, which makes 2.
  const Case cases[] = {
      {"no required file", {{"plain.txt", textBytes(400, 3)}}, {}, 1},
      {"a server error first",
       {{"first.req", textBytes(700, 1)}, {"plain.txt", textBytes(400, 3)}},
       {Fault::ServerError},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir input, served, outside;
    writeTree(input.path(), c.tree);
    std::string dir = makeRelease(input.path(), served.path(), "r1", false);
    // An expected count of 2 also marks the case that has a required file, and only that release
    // contains an archive.
    EXPECT_EQ(c.requests == 2, fileExists(dir + kRequire));
    FaultServer server(served.path());
    server.script(kRequire, c.faults);
    ASSERT_TRUE(server.start());
    writeManifest(served.path(), server.url(), "r1");
    std::string root = outside / "game/";
    ASSERT_TRUE(runUpdate(server.url(), root, false).completed);
    EXPECT_EQ(ZP_PLAN_OK, updatePlanStatus());
    EXPECT_EQ(c.tree, installedTree(root));
    EXPECT_EQ(c.requests, server.requests(std::string("r1/") + kRequire));
  }
}

}  // namespace
