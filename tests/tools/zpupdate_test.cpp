// The zpupdate tool as a user runs it: exit codes and messages, progress without a terminal,
// and an update killed in the middle of a download that a second run finishes exactly.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/engine/update/update_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/peak_memory.h"
#include "tests/support/process.h"
#include "tests/support/system.h"

using namespace updatetest;

namespace {

const std::string kTool = buildProgram("zpupdate");
// What a refused update may use at its peak, in KiB: the sanitizers' own share included.
constexpr long kPeakKilobytes = 64 * 1024;

// Starts zpupdate in dir with standard output and error in dir's "out.txt" and "err.txt". wrap,
// when given, is a program and its arguments that run the tool's command line after it.
int spawnTool(const std::string& dir, const std::vector<std::string>& args,
              const std::vector<std::string>& wrap = {}) {
  std::vector<std::string> argv = wrap;
  argv.push_back(kTool);
  argv.insert(argv.end(), args.begin(), args.end());
  // The engine log lands in the current directory.
  return startProgram(argv, dir, dir + "out.txt", dir + "err.txt");
}

int waitExit(int pid) { return waitProgram(pid); }

int runTool(const std::string& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& wrap = {}) {
  return waitExit(spawnTool(dir, args, wrap));
}

// A wrap for spawnTool: the tool runs in a private mount namespace after the shell commands of
// setup, and the commands of after run once it ended; the tool's exit code is the wrap's.
std::vector<std::string> inMountNamespace(const std::string& setup, const std::string& after) {
  return {"unshare", "--mount", "--propagation", "private", "sh", "-c",
          setup + " || exit 99; \"$@\"; code=$?; " + after + " exit $code", "sh"};
}

// Mount namespaces need root and a system that allows them (some containers do not).
bool canMakeMountNamespace() {
  static const int answer = [] {
    if (!runningAsRoot()) return 0;
    return runProgram({"unshare", "--mount", "--propagation", "private", "true"}, "", "", "") == 0
               ? 1
               : 0;
  }();
  return answer == 1;
}

// The standard output of a --json run, one parsed object per line; a line that does not parse
// fails the test and is left out.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.contains("event")) << "not an event: " << line;
    if (parsed.is_object()) lines.push_back(std::move(parsed));
  }
  return lines;
}

// The tree without the partial files an unfinished transfer keeps for the next run.
Tree withoutPartials(Tree tree) {
  std::erase_if(tree, [](const auto& entry) {
    return entry.first.rfind(".zpdownload/", 0) == 0;  // what a stop kept for the next run
  });
  return tree;
}

// Waits up to limit for what to be true.
bool waitUntil(const std::function<bool()>& what, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!what()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ZpupdateTest : public ::testing::Test {
 protected:
  std::string err() { return programOutput(work_ / "err.txt"); }
  std::string out() { return programOutput(work_ / "out.txt"); }
  TempDir work_, input_, served_, install_;
};

TEST_F(ZpupdateTest, HelpVersionAndArgumentErrors) {
  EXPECT_EQ(0, runTool(work_.path(), {"--help"}));
  EXPECT_NE(std::string::npos, out().find("usage: zpupdate [OPTIONS] BASE_URL INSTALL_DIR"));
  for (const char* word : {"--cipher-key", "--stats", "--log", "--attempts", "--max-attempts",
                           "--stall-timeout", "--json", "--quiet", "--verbose", "--verify",
                           "--repair", "  2  usage error", "  6  ", "  7  ",
                           " 10  zpupdate: another update holds the installation folder",
                           "130  zpupdate: stopped by SIGINT", "143  zpupdate: stopped by SIGTERM"}) {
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
      {{"a", "b", "--max-attempts", "3x"}, "--max-attempts needs a whole number from 1: 3x"},
      {{"a", "b", "--stall-timeout", "-5"}, "--stall-timeout needs a whole number"},
      {{"a", "b", "--json", "--stats"}, "--stats writes to standard output"},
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
  // Windows tells a file on the way as a folder that is missing.
  std::vector<Case> cases = {
      {install_ / "blocker/game", kOnWindows ? "No such file or directory" : "Not a directory"}};
  ASSERT_TRUE(writeTextFile(install_ / "blocker", "a file where a folder should be"));
  // Permissions do not stop root; a folder's read-only attribute does not stop a file being made
  // in it on Windows.
  if (!runningAsRoot() && !kOnWindows) {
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
  EXPECT_NE(std::string::npos, out().find("main-loop-sleeps="));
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
  int pid = spawnTool(work_.path(), {slow.url(), root, "--new-loop"});
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  killProgram(pid);
  waitExit(pid);
  for (const auto& [path, contents] : installedTree(root)) {
    if (path.rfind(".zpdownload/", 0) == 0) continue;  // unfinished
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

// Ctrl-C once killed the process in the middle of a transfer, and during planning too; it now
// stops the update cleanly, even while a transfer hangs, says how far it got and ends as the
// shell expects of the signal. A signal during planning, which cannot be interrupted, keeps the
// main loop from starting anything.
TEST_F(ZpupdateTest, SignalStopsCleanlyEvenDuringAHangingTransfer) {
  writeTree(input_.path(), {{"a.txt", textBytes(5000, 1)}});
  makeRelease(input_.path(), served_.path(), "r1", false);
  struct Case {
    const char* name;
    int signal;
    const char* hangs;  // the first request whose name ends so hangs for a while
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, ".pkg", 130,
       "stopped by SIGINT: 0 of 1 files are in place; running zpupdate again resumes"},
      {"SIGTERM", SIGTERM, ".pkg", 143, "stopped by SIGTERM: 0 of 1 files are in place"},
      {"SIGINT while planning", SIGINT, kRemote, 130, "stopped by SIGINT: 0 of 1 files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (kOnWindows && c.signal == SIGTERM) continue;  // no way to send it there: Ctrl-C only
    FaultServer server(served_.path());
    server.setStallSeconds(3);  // planning's fetch fails then, and its next attempt succeeds
    if (std::string(c.hangs) != ".pkg") server.script(c.hangs, {Fault::Stall});
    server.script(".pkg", {Fault::Stall, Fault::Stall});  // nor is anything installed in a race
    ASSERT_TRUE(server.start());
    writeManifest(served_.path(), server.url(), "r1");
    int pid = spawnTool(work_.path(), {server.url(), install_ / "game"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return server.served(Fault::Stall) > 0; }, std::chrono::seconds(10)))
        << "the hanging transfer never started";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(signalProgram(pid, c.signal));
    EXPECT_EQ(c.code, waitExit(pid));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(std::string::npos, err().find(c.message)) << err();
    EXPECT_FALSE(fileExists(install_ / "game/a.txt")) << "no partial file in place";
  }
}

// Stopped half-way through a slow update, the tool says how many files are in place, and the
// next run fetches only the others and ends with the exact tree.
TEST_F(ZpupdateTest, InterruptedUpdateResumesWhereItStopped) {
  Tree next;
  for (int i = 0; i < 8; ++i) next["small/" + std::to_string(i) + ".txt"] = textBytes(1500, i);
  for (int i = 0; i < 3; ++i) next["big/" + std::to_string(i) + ".bin"] = noiseBytes(600000, i + 20);
  writeTree(input_.path(), next);
  makeRelease(input_.path(), served_.path(), "r1", false);
  const std::string root = install_ / "game/";
  {
    Nginx slow(served_.path(), 150000);  // about four seconds per big file
    ASSERT_TRUE(slow.start());
    writeManifest(served_.path(), slow.url(), "r1");
    int pid = spawnTool(work_.path(), {slow.url(), root, "--json"});
    ASSERT_GT(pid, 0);
    // Stopped once a file is in place and before the big ones are.
    ASSERT_TRUE(waitUntil([&] { return out().find("\"event\":\"file\"") != std::string::npos; },
                          std::chrono::seconds(30)));
    ASSERT_TRUE(signalProgram(pid, SIGINT));
    ASSERT_EQ(130, waitExit(pid)) << err();
  }
  const Tree stopped = withoutPartials(installedTree(root));
  for (const auto& [path, contents] : stopped) {
    EXPECT_TRUE(next.count(path) && next.at(path) == contents) << path;
  }
  EXPECT_GT(stopped.size(), 0u);
  EXPECT_LT(stopped.size(), next.size());
  EXPECT_NE(std::string::npos, err().find("stopped by SIGINT: " + std::to_string(stopped.size()) +
                                          " of 11 files are in place; running zpupdate again "
                                          "resumes"))
      << err();
  const std::vector<nlohmann::json> lines = jsonLines(out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("interrupted", lines.back()["status"]);
  EXPECT_EQ(stopped.size(), lines.back()["files"].get<size_t>());

  Nginx fast(served_.path());
  ASSERT_TRUE(fast.start());
  writeManifest(served_.path(), fast.url(), "r1");
  ASSERT_EQ(0, runTool(work_.path(), {fast.url(), root})) << err();
  EXPECT_EQ(next, installedTree(root));
  EXPECT_LE(countLines(readAll(fast.accessLog()), ".pkg HTTP/"), int(next.size() - stopped.size()))
      << "files in place before the stop were fetched again";
}

// One update per installation folder: a second one on the same folder ends at once and names
// it, the first completes, and an update of another folder is not held up.
TEST_F(ZpupdateTest, SecondUpdateOfAFolderEndsAtOnce) {
  Tree tree;
  for (int i = 0; i < 6; ++i) tree["part" + std::to_string(i) + ".bin"] = noiseBytes(300000, i + 1);
  writeTree(input_.path(), tree);
  makeRelease(input_.path(), served_.path(), "r1", false);
  Nginx slow(served_.path(), 100000);  // three seconds per file, two rounds of four workers
  ASSERT_TRUE(slow.start());
  writeManifest(served_.path(), slow.url(), "r1");
  const std::string root = install_ / "game/";
  std::filesystem::create_directories(root);  // the first run locks it before the manifest comes
  int first = spawnTool(work_.path(), {slow.url(), root});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntil([&] { return fileExists(root + "update.xml"); }, std::chrono::seconds(20)));

  TempDir second, other;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(10, runTool(second.path(), {slow.url(), root}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::string said = programOutput(second / "err.txt");
  EXPECT_NE(std::string::npos,
            said.find("another update is running in the installation folder " + root))
      << said;
  EXPECT_EQ(0, runTool(other.path(), {slow.url(), other / "game"})) << programOutput(other / "err.txt");
  EXPECT_EQ(tree, installedTree(other / "game/"));

  EXPECT_EQ(0, waitExit(first)) << err();
  EXPECT_EQ(tree, installedTree(root));
}

// Failures that more attempts cannot mend once made the tool retry every few seconds for ever,
// saying only "will retry". Each now ends the update within a minute, the exit code and the
// message naming the cause, and leaves the old installation as it was.
TEST_F(ZpupdateTest, FailuresThatEndNameTheirCause) {
  const Tree old = {{"keep.txt", textBytes(1000, 1)}, {"change.txt", textBytes(2000, 2)},
                    {"gone.txt", "old"}};
  writeTree(input_.path(), old);
  makeRelease(input_.path(), served_.path(), "r1", false);
  const Tree next = {{"keep.txt", textBytes(1000, 1)}, {"change.txt", textBytes(2000, 3)},
                     {"big.bin", noiseBytes(3 << 20, 4)}};
  TempDir input2;
  writeTree(input2.path(), next);
  makeRelease(input2.path(), served_.path(), "r2", false);
  const std::string root = install_ / "game/";
  {
    FaultServer server(served_.path());
    ASSERT_TRUE(server.start());
    writeManifest(served_.path(), server.url(), "r1");
    ASSERT_EQ(0, runTool(work_.path(), {server.url(), root})) << err();
    ASSERT_EQ(old, installedTree(root));
  }
  // A full disk is tried on a copy of the installation in a small file system, copied out again.
  TempDir stage, copy;
  // Named without the trailing '/', which Windows' C runtime does not take for a folder.
  std::filesystem::copy(nativePath(root.substr(0, root.size() - 1)), nativePath(stage.path()),
                        std::filesystem::copy_options::recursive);

  struct Case {
    const char* name;
    std::vector<Fault> faults;  // for every package
    std::vector<std::string> wrap;
    std::string resultRoot;     // where the installation is looked at afterwards
    int code;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"package 404 for ever", std::vector<Fault>(50, Fault::NotFound), {}, root, 8,
       {"failed attempt 1: change.txt: HTTP 404 (will retry)",
        "a package failed too many attempts in a row", "the server answered HTTP 404",
        "attempt 3 for ", ": HTTP 404; the files in place stay"}},
      {"digest never matches", std::vector<Fault>(50, Fault::Corrupt), {}, root, 8,
       {"failed attempt 2: ", ": digest mismatch (will retry)",
        "a package failed too many attempts in a row", "attempt 3 for ", ": digest mismatch"}},
      {"read-only folder", {},
       inMountNamespace("mount --bind '" + root + "' '" + root + "' && mount -o remount,ro,bind '" +
                            root + "'", ""),
       root, 7, {"cannot write " + root, "Read-only file system"}},
      {"full disk", {},
       inMountNamespace("mount -t tmpfs -o size=1m zptest '" + root + "' && cp -a '" +
                            stage.path() + ".' '" + root + "'",
                        "cp -a '" + root + ".' '" + copy.path() + "';"),
       copy.path(), 7, {"the disk of " + root + " is full", "No space left on device",
                        " bytes) more"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.wrap.empty() && !canMakeMountNamespace()) {
      std::cerr << "no mount namespace (not root, or not allowed here): \"" << c.name
                << "\" is not tried\n";
      continue;
    }
    FaultServer server(served_.path());
    server.script(".pkg", c.faults);
    ASSERT_TRUE(server.start());
    writeManifest(served_.path(), server.url(), "r2");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.code, runTool(work_.path(), {server.url(), root, "--max-attempts", "3"}, c.wrap));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    for (const std::string& part : c.said) {
      EXPECT_NE(std::string::npos, err().find(part)) << part << "\n" << err();
    }
    // Every file is whole, of the old release or of the new one, and nothing was removed.
    const Tree result = withoutPartials(installedTree(c.resultRoot));
    for (const auto& [path, contents] : old) EXPECT_TRUE(result.count(path)) << path;
    for (const auto& [path, contents] : result) {
      EXPECT_TRUE((old.count(path) && old.at(path) == contents) ||
                  (next.count(path) && next.at(path) == contents))
          << path;
    }
  }
}

// --json: standard output holds JSON lines only, every one an object with its event; the plan
// comes first and "done" last, the counts only grow, and each installed file is told by its
// path below the installation, quotes, other scripts and bytes that are not UTF-8 included.
TEST_F(ZpupdateTest, JsonLinesTellTheWholeUpdate) {
  Tree tree = {{"文件/数据.bin", noiseBytes(400000, 2)}};
  // Windows names are UTF-16 and hold no quotes: neither a quote nor bytes that are not UTF-8
  // name a file there.
  const bool rawBytes = !kOnWindows;
  if (rawBytes) {
    tree["say \"hi\".txt"] = textBytes(3000, 1);
    tree["raw\xff\xfe.bin"] = noiseBytes(400000, 3);
  }
  for (int i = 0; i < 3; ++i) tree["part" + std::to_string(i) + ".bin"] = noiseBytes(400000, i + 5);
  writeTree(input_.path(), tree);
  makeRelease(input_.path(), served_.path(), "r1", false);
  const std::string root = install_ / "game/";
  {
    Nginx slow(served_.path(), 200000);  // a few seconds of transfers
    ASSERT_TRUE(slow.start());
    writeManifest(served_.path(), slow.url(), "r1");
    ASSERT_EQ(0, runTool(work_.path(), {slow.url(), root, "--json"})) << err();
  }
  EXPECT_EQ(tree, installedTree(root));
  // Standard error keeps its warnings (this release is not signed), but no progress line.
  std::istringstream errLines(err());
  for (std::string line; std::getline(errLines, line);)
    EXPECT_NE(0u, line.rfind("update: ", 0)) << "no human progress with --json: " << line;
  const std::vector<nlohmann::json> lines = jsonLines(out());
  ASSERT_GE(lines.size(), 3u) << out();
  const nlohmann::json& plan = lines.front();
  EXPECT_EQ("plan", plan["event"]);
  EXPECT_EQ(tree.size(), plan["files"].get<size_t>());
  EXPECT_GT(plan["bytes"].get<int64_t>(), 1200000);
  const nlohmann::json& done = lines.back();
  EXPECT_EQ("done", done["event"]);
  EXPECT_EQ("ok", done["status"]);
  EXPECT_EQ(tree.size(), done["files"].get<size_t>());
  EXPECT_GE(done["bytes_received"].get<int64_t>(), plan["bytes"].get<int64_t>());
  EXPECT_GT(done["seconds"].get<double>(), 0.0);

  std::set<std::string> told;
  int progressLines = 0;
  int64_t files = 0, bytes = 0;
  for (const nlohmann::json& line : lines) {
    const std::string event = line["event"];
    if (event == "file") {
      EXPECT_TRUE(told.insert(line["path"].get<std::string>()).second) << line;
    } else if (event == "progress") {
      ++progressLines;
      EXPECT_GE(line["files_done"].get<int64_t>(), files) << line;
      EXPECT_GE(line["bytes_received"].get<int64_t>(), bytes) << line;
      files = line["files_done"];
      bytes = line["bytes_received"];
      EXPECT_LE(files, line["files_total"].get<int64_t>());
      EXPECT_EQ(plan["files"], line["files_total"]);
      EXPECT_EQ(plan["bytes"], line["bytes_total"]);
      EXPECT_GE(line["bytes_per_second"].get<int64_t>(), 0);
    } else {
      EXPECT_TRUE(&line == &plan || &line == &done) << "unexpected: " << line;
    }
  }
  EXPECT_GE(progressLines, 3) << "progress is told several times a second while bytes arrive";
  EXPECT_EQ(files, int64_t(tree.size()));
  // Bytes that are not UTF-8 come out as U+FFFD; everything else as it is.
  std::set<std::string> want;
  for (const auto& [path, contents] : tree) want.insert(path);
  if (rawBytes) {
    want.erase("raw\xff\xfe.bin");
    want.insert("raw\uFFFD\uFFFD.bin");
  }
  EXPECT_EQ(want, told);

  // A package that fails for good: a "retry" line per attempt with its reason, then "done" with
  // "failed"; the cause goes to standard error only.
  TempDir input2;
  writeTree(input2.path(), {{"new.txt", "new"}});
  makeRelease(input2.path(), served_.path(), "r2", false);
  FaultServer server(served_.path());
  server.script(".pkg", std::vector<Fault>(10, Fault::NotFound));
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r2");
  EXPECT_EQ(8, runTool(work_.path(), {server.url(), root, "--json", "--max-attempts", "2"}));
  EXPECT_NE(std::string::npos, err().find("failed too many attempts")) << err();
  const std::vector<nlohmann::json> failed = jsonLines(out());
  ASSERT_GE(failed.size(), 4u) << out();
  EXPECT_EQ(nlohmann::json({{"event", "plan"}, {"files", 1}, {"bytes", failed[0]["bytes"]}}),
            failed[0]);
  std::vector<nlohmann::json> retries;
  for (const nlohmann::json& line : failed) {
    if (line["event"] == "retry") retries.push_back(line);
  }
  ASSERT_EQ(2u, retries.size()) << out();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(nlohmann::json({{"event", "retry"}, {"path", "new.txt"}, {"attempt", i + 1},
                              {"reason", "HTTP 404"}}),
              retries[i]);
  }
  EXPECT_EQ("failed", failed.back()["status"]);
  EXPECT_EQ(0, failed.back()["files"]);
}

// A transfer that goes silent is given up after --stall-timeout seconds, not the launch
// configuration's or the default 30, and the retry says so; the next attempt completes.
TEST_F(ZpupdateTest, StallTimeoutBoundsASilentTransfer) {
  const Tree tree = {{"a.bin", noiseBytes(200000, 1)}};
  writeTree(input_.path(), tree);
  makeRelease(input_.path(), served_.path(), "r1", false);
  FaultServer server(served_.path());
  server.setStallSeconds(40);
  server.script(".pkg", {Fault::Stall});
  ASSERT_TRUE(server.start());
  ManifestValues values;
  values.downloadTimeout = 3;  // also ends a silent transfer in an engine that keeps a deadline
  values.maxDownloadTime = 1;
  writeManifest(served_.path(), server.url(), "r1", values);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, runTool(work_.path(), {server.url(), install_ / "game", "--json",
                                      "--stall-timeout", "2"}))
      << err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(tree, installedTree(install_ / "game/"));
  const std::vector<nlohmann::json> lines = jsonLines(out());
  const nlohmann::json retry = {{"event", "retry"}, {"path", "a.bin"}, {"attempt", 1},
                                {"reason", "nothing received for 2 s"}};
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), retry)) << out();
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
