// The zpupdate tool as a user runs it: exit codes and messages, progress without a terminal,
// and an update killed in the middle of a download that a second run finishes exactly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/engine/update/update_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/peak_memory.h"

using namespace updatetest;

namespace {

const std::string kTool = std::string(ZP_BINARY_DIR) + "/bin/zpupdate";
// What a refused update may use at its peak, in KiB: the sanitizers' own share included.
constexpr long kPeakKilobytes = 64 * 1024;

// Starts zpupdate in dir with standard output and error in dir's "out.txt" and "err.txt".
pid_t spawnTool(const std::string& dir, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kTool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(0, chdir(dir.c_str()));  // the engine log lands in the current directory
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), environ);
  EXPECT_EQ(0, chdir(cwd.c_str()));
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runTool(const std::string& dir, const std::vector<std::string>& args) {
  return waitExit(spawnTool(dir, args));
}

class ZpupdateTest : public ::testing::Test {
 protected:
  std::string err() { return readAll(work_ / "err.txt"); }
  std::string out() { return readAll(work_ / "out.txt"); }
  TempDir work_, input_, served_, install_;
};

TEST_F(ZpupdateTest, HelpVersionAndArgumentErrors) {
  EXPECT_EQ(0, runTool(work_.path(), {"--help"}));
  EXPECT_NE(std::string::npos, out().find("usage: zpupdate [OPTIONS] BASE_URL INSTALL_DIR"));
  for (const char* word : {"--cipher-key", "--stats", "--log", "--attempts", "--quiet",
                           "--verbose", "--verify", "--repair", "  2  usage error", "  6  ",
                           "  7  "}) {
    EXPECT_NE(std::string::npos, out().find(word)) << word;
  }
  EXPECT_EQ(0, runTool(work_.path(), {"--version"}));
  EXPECT_EQ(0u, out().rfind("zpupdate ", 0)) << out();

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"only-one"}, "BASE_URL and INSTALL_DIR are needed"},
      {{"a", "b", "c"}, "more than BASE_URL and INSTALL_DIR given"},
      {{"a", "b", "--bogus"}, "unknown option --bogus"},
      {{"a", "b", "-x"}, "unknown option -x"},
      // Once taken for an unknown option.
      {{"a", "b", "--cipher-key"}, "--cipher-key needs a value"},
      {{"a", "b", "--attempts", "0"}, "--attempts needs a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(2, runTool(work_.path(), c.args));
    EXPECT_NE(std::string::npos, err().find(c.message)) << err();
    EXPECT_FALSE(std::filesystem::exists(work_ / "b")) << "nothing made on a usage error";
  }
}

// A failed manifest fetch names the URL and what went wrong, and leaves no installation folder
// behind: each of these once printed the same line and made an empty folder.
TEST_F(ZpupdateTest, FailedManifestFetchNamesItsCause) {
  FaultServer server(served_.path());  // serves an empty folder: 404 for update.xml
  ASSERT_TRUE(server.start());
  int closedPort = 0;
  {
    FaultServer probe(served_.path());
    ASSERT_TRUE(probe.start());
    closedPort = probe.port();
  }  // stopped: nothing listens there any more
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  struct Case {
    std::string base;
    std::string cause;
  };
  const Case cases[] = {
      {server.url(), "update.xml?t="},
      {server.url(), "the server answered HTTP 404"},
      {refused, "cannot fetch the manifest " + refused + "update.xml"},
      {refused, "the connection to 127.0.0.1 was refused"},
      {"http://zephane-test.invalid/", "the host zephane-test.invalid cannot be resolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    EXPECT_EQ(6, runTool(work_.path(), {c.base, install_ / "game"}));
    EXPECT_NE(std::string::npos, err().find(c.cause)) << err();
    EXPECT_FALSE(std::filesystem::exists(install_ / "game"));
  }
}

// A folder that refuses files is not a network failure: the tool names the path and the reason.
TEST_F(ZpupdateTest, UnwritableInstallFolderIsNamed) {
  writeTree(input_.path(), {{"a.txt", "x"}});
  makeRelease(input_.path(), served_.path(), "r1", false);
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  struct Case {
    std::string root;
    const char* reason;
  };
  std::vector<Case> cases = {{install_ / "blocker/game", "Not a directory"}};
  ASSERT_TRUE(writeTextFile(install_ / "blocker", "a file where a folder should be"));
  if (geteuid() != 0) {  // permissions do not stop root
    std::filesystem::create_directories(install_ / "locked");
    std::filesystem::permissions(install_ / "locked", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_exec);
    cases.push_back({install_ / "locked/game", "Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(7, runTool(work_.path(), {server.url(), c.root}));
    EXPECT_NE(std::string::npos, err().find("cannot write " + c.root)) << err();
    EXPECT_NE(std::string::npos, err().find(c.reason)) << err();
    EXPECT_EQ(std::string::npos, err().find("manifest")) << "the manifest did arrive: " << err();
  }
  std::error_code ignored;  // the folder exists only when not running as root
  std::filesystem::permissions(install_ / "locked", std::filesystem::perms::owner_all, ignored);
}

TEST_F(ZpupdateTest, StateReleaseAndDownloadFailures) {
  writeTree(input_.path(), {{"a.txt", "x"}});
  makeRelease(input_.path(), served_.path(), "r1", false);
  FaultServer server(served_.path());
  server.script(".pkg", std::vector<Fault>(8, Fault::NotFound));
  ASSERT_TRUE(server.start());
  ManifestValues v;
  v.local = "sub/state.db";
  writeManifest(served_.path(), server.url(), "r1", v);
  // The state database's folder is taken by a file.
  writeTextFile(install_ / "game/sub", "a file");
  EXPECT_EQ(3, runTool(work_.path(), {server.url(), install_ / "game"}));
  EXPECT_NE(std::string::npos, err().find("cannot open the state database"));

  // The release database is missing on the server: its URL and the answer are named.
  std::filesystem::remove(install_ / "game/sub");
  std::filesystem::rename(served_ / "r1/package.db", served_ / "r1/package.db.away");
  EXPECT_EQ(4, runTool(work_.path(), {server.url(), install_ / "game"}));
  EXPECT_NE(std::string::npos, err().find("cannot fetch or read the release database " +
                                          server.url() + "r1/package.db: the server answered "
                                          "HTTP 404")) << err();
  std::filesystem::rename(served_ / "r1/package.db.away", served_ / "r1/package.db");

  EXPECT_EQ(8, runTool(work_.path(), {server.url(), install_ / "game", "--attempts", "2"}));
  EXPECT_NE(std::string::npos, err().find("failed too many attempts in a row")) << err();
  EXPECT_NE(std::string::npos, err().find(".pkg: the server answered HTTP 404")) << err();
}

TEST_F(ZpupdateTest, ReportsFailedAttemptsAndCompletes) {
  Tree tree = {{"a.txt", textBytes(5000, 1)}, {"b/c.bin", noiseBytes(9000, 2)}};
  writeTree(input_.path(), tree);
  makeRelease(input_.path(), served_.path(), "r1", false);
  FaultServer server(served_.path());
  server.script(".pkg", {Fault::ServerError});
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  EXPECT_EQ(0, runTool(work_.path(), {server.url(), install_ / "game", "--new-loop", "--stats",
                                      "--log", work_ / "engine.txt"}));
  EXPECT_EQ(tree, installedTree(install_ / "game/"));
  std::string e = err();
  EXPECT_NE(std::string::npos, e.find("failed attempt")) << e;
  EXPECT_NE(std::string::npos, e.find("update:")) << e;  // plain progress lines
  EXPECT_NE(std::string::npos, e.find("is up to date"));
  EXPECT_NE(std::string::npos, out().find("main-loop-cpu-seconds="));
  EXPECT_TRUE(fileExists(work_ / "engine.txt")) << "the engine log goes where --log says";
  EXPECT_FALSE(fileExists(work_ / "Launcher.txt"));

  // Nothing left to do: quiet says nothing at all, verbose names its settings.
  EXPECT_EQ(0, runTool(work_.path(), {server.url(), install_ / "game", "-q"}));
  EXPECT_EQ("", err());
  EXPECT_EQ(0, runTool(work_.path(), {server.url(), install_ / "game", "--verbose"}));
  EXPECT_NE(std::string::npos, err().find("engine log Launcher.txt")) << err();
}

// A file damaged after installation at its own size stayed damaged: the update said "up to date".
// The plain update mends what one stat tells (a truncated or deleted file); --verify reads every
// file and names the rest, and --repair fetches it again. Releases made before the maker gave
// each file's own digest are checked by making the package again.
TEST_F(ZpupdateTest, VerifyAndRepair) {
  Tree tree = {{"a.txt", textBytes(5000, 1)},     {"b/c.bin", noiseBytes(9000, 2)},
               {"d/e.txt", textBytes(3000, 3)},   {"f.png", noiseBytes(4000, 4)},
               {"g.txt", textBytes(2000, 5)},     {"empty.dat", ""}};
  writeTree(input_.path(), tree);
  std::string release = makeRelease(input_.path(), served_.path(), "r1", false);
  Nginx nginx(served_.path());
  ASSERT_TRUE(nginx.start());
  writeManifest(served_.path(), nginx.url(), "r1");
  const std::string root = install_ / "game/";
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "release without the file table" : "release with the file table");
    std::filesystem::remove_all(root);
    if (older) {
      sqlite3* db = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open((release + kRemote).c_str(), &db));
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "drop table file;", nullptr, nullptr, nullptr));
      sqlite3_close(db);
    }
    ASSERT_EQ(0, runTool(work_.path(), {nginx.url(), root}));
    EXPECT_EQ(0, runTool(work_.path(), {"--verify", root})) << err();
    EXPECT_EQ("", out());
    EXPECT_NE(std::string::npos, err().find("6 files")) << err();

    std::string a = readAll(root + "a.txt");
    a[2500] ^= 1;  // same size, one byte changed
    ASSERT_TRUE(writeTextFile(root + "a.txt", a));
    std::string png = readAll(root + "f.png");
    png[0] ^= 1;
    ASSERT_TRUE(writeTextFile(root + "f.png", png));
    std::filesystem::resize_file(root + "b/c.bin", 100);
    std::filesystem::remove(root + "d/e.txt");
    ASSERT_TRUE(writeTextFile(root + "user/notes.txt", "mine"));
    EXPECT_EQ(7, runTool(work_.path(), {"--verify", "-q", root}));
    EXPECT_EQ("differs: a.txt\ndiffers: b/c.bin\nmissing: d/e.txt\ndiffers: f.png\n"
              "extra: user/notes.txt\n", out());
    EXPECT_EQ("", err());

    // One stat per file finds the truncated and the deleted file, not the others.
    ASSERT_EQ(0, runTool(work_.path(), {nginx.url(), root}));
    EXPECT_EQ(readAll(input_ / "b/c.bin"), readAll(root + "b/c.bin"));
    EXPECT_EQ(readAll(input_ / "d/e.txt"), readAll(root + "d/e.txt"));
    EXPECT_EQ(7, runTool(work_.path(), {"--verify", root}));
    EXPECT_EQ("differs: a.txt\ndiffers: f.png\nextra: user/notes.txt\n", out());

    EXPECT_EQ(0, runTool(work_.path(), {"--repair", nginx.url(), root})) << err();
    Tree want = tree;
    want["user/notes.txt"] = "mine";
    EXPECT_EQ(want, installedTree(root));
    EXPECT_EQ(0, runTool(work_.path(), {"--verify", root})) << out();
    EXPECT_EQ("extra: user/notes.txt\n", out());
  }

  EXPECT_EQ(4, runTool(work_.path(), {"--verify", work_ / "nothing/"}));
  EXPECT_NE(std::string::npos, err().find("no installation to check")) << err();
  EXPECT_EQ(2, runTool(work_.path(), {"--verify", nginx.url(), root}));
  EXPECT_EQ(2, runTool(work_.path(), {"--verify", "--repair", nginx.url(), root}));
}

// A kill at any moment leaves every file whole, and the next run ends with the exact tree.
TEST_F(ZpupdateTest, KilledDuringDownloadThenCompletes) {
  Tree old = {{"keep.txt", textBytes(1000, 1)}, {"big/one.bin", noiseBytes(400000, 2)},
              {"big/two.bin", noiseBytes(400000, 3)}, {"gone.txt", "old"}};
  Tree next = {{"keep.txt", textBytes(1000, 1)}, {"big/one.bin", noiseBytes(400000, 12)},
               {"big/two.bin", noiseBytes(400000, 13)}, {"big/three.bin", noiseBytes(400000, 14)}};
  writeTree(input_.path(), old);
  makeRelease(input_.path(), served_.path(), "r1", false);
  TempDir input2;
  writeTree(input2.path(), next);
  makeRelease(input2.path(), served_.path(), "r2", false);
  std::string root = install_ / "game/";
  {
    Nginx nginx(served_.path());
    ASSERT_TRUE(nginx.start());
    writeManifest(served_.path(), nginx.url(), "r1");
    ASSERT_EQ(0, runTool(work_.path(), {nginx.url(), root}));
    ASSERT_EQ(old, installedTree(root));
  }
  Nginx slow(served_.path(), 200000);  // about two seconds per big file
  ASSERT_TRUE(slow.start());
  writeManifest(served_.path(), slow.url(), "r2");
  pid_t pid = spawnTool(work_.path(), {slow.url(), root, "--new-loop"});
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  kill(pid, SIGKILL);
  waitExit(pid);
  for (const auto& [path, contents] : installedTree(root)) {
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".zpdl") == 0) continue;  // unfinished
    auto o = old.find(path);
    auto n = next.find(path);
    EXPECT_TRUE((o != old.end() && o->second == contents) || (n != next.end() && n->second == contents))
        << path;
  }
  Nginx fast(served_.path());
  ASSERT_TRUE(fast.start());
  writeManifest(served_.path(), fast.url(), "r2");
  ASSERT_EQ(0, runTool(work_.path(), {fast.url(), root}));
  EXPECT_EQ(next, installedTree(root));
  // The killed run's journal is rolled back: its state is sound, not set aside and rebuilt.
  EXPECT_EQ(std::string::npos, readAll(work_ / "Launcher.txt").find("state database unreadable"));
}

// Ctrl-C once killed the process in the middle of a transfer; it now stops the update cleanly,
// even while a transfer hangs, and says so with its own exit code.
TEST_F(ZpupdateTest, InterruptStopsCleanly) {
  writeTree(input_.path(), {{"a.txt", textBytes(5000, 1)}});
  makeRelease(input_.path(), served_.path(), "r1", false);
  FaultServer server(served_.path());
  server.setStallSeconds(30);
  server.script(".pkg", {Fault::Stall, Fault::Stall});
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  pid_t pid = spawnTool(work_.path(), {server.url(), install_ / "game"});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && server.served(Fault::Stall) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(1, server.served(Fault::Stall)) << "the package transfer never started";
  const auto start = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  EXPECT_EQ(9, waitExit(pid));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(std::string::npos, err().find("stopped by SIGINT")) << err();
  EXPECT_FALSE(fileExists(install_ / "game/a.txt")) << "no partial file in place";
}

// A release database whose item is a view (an endless recursive query, a billion rows, texts of
// 200 MB) once hung planning or made it allocate gigabytes; one whose item lacks a column or has
// one more was read by position. Each ends the update at once as an unreadable release database
// would: exit 4, nothing installed, nothing removed, little memory.
TEST_F(ZpupdateTest, HostileReleaseDatabaseEndsTheUpdate) {
  Tree old = {{"keep.txt", textBytes(1000, 1)}, {"gone.txt", "old"}};
  writeTree(input_.path(), old);
  makeRelease(input_.path(), served_.path(), "r1", false);
  TempDir input2;
  writeTree(input2.path(), {{"keep.txt", textBytes(1000, 2)}, {"new.txt", "new"}});
  std::string r2 = makeRelease(input2.path(), served_.path(), "r2", false);
  std::string releaseDb = r2 + kRemote;
  std::string pristine = readAll(releaseDb);
  std::string root = install_ / "game/";
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  ASSERT_EQ(0, runTool(work_.path(), {server.url(), root}));
  ASSERT_EQ(old, installedTree(root));
  std::string state = readAll(root + kLocal);

  const std::string columns =
      " as md5, 0 as time, 0 as require, 1 as capacity, 1 as usize, 0 as compress, 0 as extract";
  const std::string recursive =
      "drop table item; create view item as with recursive r(n) as (select 1 union all "
      "select n + 1 from r";
  struct Case {
    const char* what;
    std::string sql;
  };
  const Case cases[] = {
      {"endless view", recursive + ") select 'f' || n as path, 'x'" + columns + " from r;"},
      {"billion-row view",
       recursive + " limit 1000000000) select 'f' || n as path, 'x'" + columns + " from r;"},
      {"200 MB texts",
       recursive + " limit 20) select replace(hex(zeroblob(200000000)), '00', 'a') as path, "
                   "replace(hex(zeroblob(200000000)), '00', 'b')" + columns + " from r;"},
      {"column missing",
       "create table t as select path, md5, time, require, capacity, usize, compress from item; "
       "drop table item; alter table t rename to item;"},
      {"column extra", "alter table item add column more text;"},
  };
  writeManifest(served_.path(), server.url(), "r2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeTextFile(releaseDb, pristine));
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(releaseDb.c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "vacuum;", nullptr, nullptr, nullptr));
    sqlite3_close(db);
    EXPECT_LT(readAll(releaseDb).size(), 64u * 1024);

    auto start = std::chrono::steady_clock::now();
    // Measured apart from this process: a child spawned from it is charged with its size.
    MeasuredRun run = runMeasured(work_.path(), {kTool, server.url(), root});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(4, run.status) << run.err;
    EXPECT_GT(run.peakKiB, 0);
    EXPECT_LT(run.peakKiB, kPeakKilobytes);
    EXPECT_EQ(old, installedTree(root));
    EXPECT_TRUE(state == readAll(root + kLocal));
  }
  EXPECT_NE(std::string::npos, readAll(work_ / "Launcher.txt").find("release database unreadable"));
}

}  // namespace
