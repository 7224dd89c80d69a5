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

TEST_F(ZpupdateTest, HelpAndArgumentErrors) {
  EXPECT_EQ(0, runTool(work_.path(), {"--help"}));
  EXPECT_NE(std::string::npos, out().find("usage: zpupdate BASE_URL INSTALL_DIR"));
  EXPECT_EQ(1, runTool(work_.path(), {"only-one"}));
  EXPECT_EQ(1, runTool(work_.path(), {"a", "b", "--bogus"}));
  EXPECT_NE(std::string::npos, err().find("unknown option --bogus"));
}

TEST_F(ZpupdateTest, ManifestAndStateFailuresExitNonZero) {
  FaultServer server(served_.path());
  ASSERT_TRUE(server.start());
  EXPECT_EQ(2, runTool(work_.path(), {server.url(), install_ / "game"}));
  EXPECT_NE(std::string::npos, err().find("cannot fetch the manifest"));

  writeTree(input_.path(), {{"a.txt", "x"}});
  makeRelease(input_.path(), served_.path(), "r1", false);
  ManifestValues v;
  v.local = "sub/state.db";
  writeManifest(served_.path(), server.url(), "r1", v);
  // The state database's folder is taken by a file.
  writeTextFile(install_ / "game/sub", "a file");
  EXPECT_EQ(3, runTool(work_.path(), {server.url(), install_ / "game"}));
  EXPECT_NE(std::string::npos, err().find("cannot open the state database"));
}

TEST_F(ZpupdateTest, ReportsFailedAttemptsAndCompletes) {
  Tree tree = {{"a.txt", textBytes(5000, 1)}, {"b/c.bin", noiseBytes(9000, 2)}};
  writeTree(input_.path(), tree);
  makeRelease(input_.path(), served_.path(), "r1", false);
  FaultServer server(served_.path());
  server.script(".pkg", {Fault::ServerError});
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  EXPECT_EQ(0, runTool(work_.path(), {server.url(), install_ / "game", "--new-loop", "--stats"}));
  EXPECT_EQ(tree, installedTree(install_ / "game/"));
  std::string e = err();
  EXPECT_NE(std::string::npos, e.find("failed attempt")) << e;
  EXPECT_NE(std::string::npos, e.find("update:")) << e;  // plain progress lines
  EXPECT_NE(std::string::npos, e.find("is up to date"));
  EXPECT_NE(std::string::npos, out().find("main-loop-cpu-seconds="));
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
    pid_t pid = spawnTool(work_.path(), {server.url(), root});
    ASSERT_GT(pid, 0);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(pid, wait4(pid, &status, 0, &usage));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(4, WEXITSTATUS(status)) << err();
    EXPECT_LT(usage.ru_maxrss, kPeakKilobytes);  // ru_maxrss is in KiB
    EXPECT_EQ(old, installedTree(root));
    EXPECT_TRUE(state == readAll(root + kLocal));
  }
  EXPECT_NE(std::string::npos, readAll(work_ / "Launcher.txt").find("release database unreadable"));
}

}  // namespace
