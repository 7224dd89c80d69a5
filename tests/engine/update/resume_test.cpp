// Transfers that break off go on where they stopped: what arrived is kept in the download folder
// and the next attempt asks only for the rest, unless the server no longer has that file; a slow
// link is no failure, only one that stops sending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "engine/common/store.h"
#include "tests/engine/update/update_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/process.h"
#include "tests/support/system.h"
#include "zephane/queue.h"

using namespace updatetest;

namespace {

// The release's package of each item, as served below the release folder.
std::map<std::string, std::string> packageNames(const std::string& releaseDb) {
  std::map<std::string, std::string> out;
  zp_queue* items = zp_queue_create(1000);
  engine::common::readItems(releaseDb.c_str(), items);
  while (zp_queue_size(items) > 0) {
    zp_item* item = static_cast<zp_item*>(zp_queue_pop(items));
    out[item->path] = item->md5 + std::string(".pkg");
    engine::common::freeItem(item);
  }
  zp_queue_destroy(items);
  return out;
}

long long fileSize(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(n);
}

// Body bytes nginx sent for requests whose target holds part (combined log format: the field
// after the status).
long long bodyBytesSent(const std::string& accessLog, const std::string& part) {
  long long total = 0;
  std::istringstream in(accessLog);
  for (std::string line; std::getline(in, line);) {
    size_t request = line.find('"');
    size_t close = line.find('"', request + 1);
    if (request == std::string::npos || close == std::string::npos) continue;
    if (line.substr(request, close - request).find(part) == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    long long status = 0, bytes = 0;
    if (rest >> status >> bytes) total += bytes;
  }
  return total;
}

// A whole update in a child process, to be killed part-way: args are the base URL, the
// installation folder and the launch configuration that chooses the loop.
int updateInChild(const std::vector<std::string>& args) {
  zpLaunch(args[2].c_str());
  zpUpdate(args[0].c_str(), args[1].c_str(), nullptr, false);
  updateStart(nullptr);
  while (!updateComplete()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
const bool kUpdateInChild = registerChild("update", updateInChild);

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chdir(work_.path().c_str()));
    selectLoop(work_, true);
    // A big compressed file and a big plain one (".png" is stored as it is), among small ones.
    release_ = {{"big.bin", noiseBytes(3 << 20, 7)},
                {"art/big.png", noiseBytes(2 << 20, 8)},
                {"readme.txt", textBytes(4000, 1)},
                {"lib/one.dat", textBytes(9000, 2)}};
    writeTree(input_.path(), release_);
    ASSERT_TRUE(kOnWindows || setFileMode(input_ / "art/big.png", 0755));
    dir_ = makeRelease(input_.path(), served_.path(), "r1", false);
    packages_ = packageNames(dir_ + kRemote);
  }
  std::string log() { return readAll(work_ / "Launcher.txt"); }
  // Bytes of the partials in the installation's download folder.
  static long long keptBytes(const std::string& root) {
    long long kept = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root + ".zpdownload"))
      if (entry.path().extension() == ".part") kept += fileSize(entry.path().string());
    return kept;
  }
  // Completes the installation from a fast server and checks the tree; the server stays for its
  // log.
  std::unique_ptr<Nginx> finish(const std::string& root) {
    auto fast = std::make_unique<Nginx>(served_.path());
    EXPECT_TRUE(fast->start()) << fast->errorLog();
    writeManifest(served_.path(), fast->url(), "r1");
    RunResult run = runUpdate(fast->url(), root, false);
    EXPECT_TRUE(run.completed);
    EXPECT_EQ(release_, installedTree(root));
    return fast;
  }
  // The partial kept for item's package, or "" when there is none.
  std::string partialOf(const std::string& root, const std::string& item) {
    std::string md5 = packages_[item].substr(0, 32);  // partials are named in lower case
    for (char& c : md5) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& entry : fs::recursive_directory_iterator(root + ".zpdownload")) {
      if (entry.path().extension() == ".part" && entry.path().filename().string().rfind(md5, 0) == 0)
        return entry.path().string();
    }
    return "";
  }
  std::string packagePath(const std::string& item) { return "r1/" + packages_[item]; }
  long long packageSize(const std::string& item) { return fileSize(dir_ + packages_[item]); }

  TempDir work_, input_, served_;
  Tree release_;
  std::string dir_;
  std::map<std::string, std::string> packages_;
};

// Each fault breaks the big packages' first attempts part-way; every update ends with the exact
// tree, and where the server honours ranges the rest is all that is fetched again.
TEST_F(ResumeTest, BrokenTransfersGoOnWhereTheyStopped) {
  struct Case {
    const char* name;
    Ranges ranges;
    std::vector<Fault> faults;
    double maxServed;  // bytes served per package, in package sizes; 0: no bound
  };
  const std::vector<Case> cases = {
      {"dropped twice at half", Ranges::kHonour, {Fault::Truncate, Fault::Truncate}, 1.2},
      {"a long stall mid-body", Ranges::kHonour, {Fault::Stall}, 1.2},
      {"ranges ignored", Ranges::kIgnore, {Fault::Truncate, Fault::Truncate}, 0},
      {"file and validator changed", Ranges::kHonour, {Fault::Replaced, Fault::Truncate}, 0},
      {"no validator", Ranges::kNone, {Fault::Truncate}, 0},
  };
  updateSetStallTimeout(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(served_.path());
    server.setRanges(c.ranges);
    server.setStallSeconds(40);
    for (const char* item : {"big.bin", "art/big.png"}) server.script(packages_[item], c.faults);
    ASSERT_TRUE(server.start());
    writeManifest(served_.path(), server.url(), "r1");
    TempDir install;
    const std::string root = install / "game/";
    RunResult run = runUpdate(server.url(), root, false, std::chrono::seconds(90));
    ASSERT_TRUE(run.completed);
    EXPECT_EQ(release_, installedTree(root));
    EXPECT_FALSE(fs::exists(root + ".zpdownload")) << "the download folder goes once complete";
    for (const char* item : {"big.bin", "art/big.png"}) {
      const long long sent = server.bytesSent(packagePath(item));
      EXPECT_GT(server.requests(packagePath(item)), 1) << item << " was never broken off";
      if (c.maxServed > 0) {
        EXPECT_LE(sent, c.maxServed * double(packageSize(item))) << item;
      }
    }
    if (c.maxServed > 0) {
      EXPECT_NE(std::string::npos, log().find("download resumed")) << log();
    }
    server.stop();
  }
}

// A link slower than the old time-out estimate (300 KiB/s) still brings every file home, each
// byte about once.
TEST_F(ResumeTest, SlowLinkFinishesWithoutRefetching) {
  Nginx slow(served_.path(), 100 * 1024);
  ASSERT_TRUE(slow.start()) << slow.errorLog();
  writeManifest(served_.path(), slow.url(), "r1");
  const std::string root = work_ / "game/";
  RunResult run = runUpdate(slow.url(), root, false, std::chrono::seconds(180));
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(release_, installedTree(root));
  long long packages = 0;
  for (const auto& [item, name] : packages_) packages += packageSize(item);
  EXPECT_LE(bodyBytesSent(slow.accessLog(), ".pkg"), 1.1 * double(packages));
}

// A stop keeps the partials; the next update takes them up and fetches only the rest. A file it
// goes on with gets the release's mode, whatever mode the partial was left with.
TEST_F(ResumeTest, StoppedUpdateKeepsItsPartials) {
  Nginx slow(served_.path(), 512 * 1024);
  ASSERT_TRUE(slow.start()) << slow.errorLog();
  writeManifest(served_.path(), slow.url(), "r1");
  const std::string root = work_ / "game/";
  ASSERT_GT(zpUpdate(slow.url().c_str(), root.c_str(), nullptr, false), 0);
  updateStart(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  updateStop();
  while (!updateComplete()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ZP_RUN_STOPPED, updateRunStatus());
  EXPECT_GT(keptBytes(root), 0) << "nothing was kept of the running transfers";
  const std::string plainPartial = partialOf(root, "art/big.png");
  ASSERT_FALSE(plainPartial.empty()) << "the plain big file was not broken off";
  ASSERT_TRUE(kOnWindows || setFileMode(plainPartial, 0644));  // as an older version made it

  auto fast = finish(root);
  if (!kOnWindows) {
    EXPECT_EQ(0755u, fileMode(root + "art/big.png"));
  }
  long long packages = 0;
  for (const auto& [item, name] : packages_) packages += packageSize(item);
  const long long first = bodyBytesSent(slow.accessLog(), ".pkg");
  EXPECT_LE(first + bodyBytesSent(fast->accessLog(), ".pkg"), 1.1 * double(packages))
      << "the second update fetched again what the first had";
}

// A killed update loses at most its last second of work: the next one fetches neither a file
// that was recorded nor the part of one that was kept.
TEST_F(ResumeTest, KilledUpdateFetchesOnlyTheRest) {
  Nginx slow(served_.path(), 512 * 1024);
  ASSERT_TRUE(slow.start()) << slow.errorLog();
  writeManifest(served_.path(), slow.url(), "r1");
  const std::string root = work_ / "game/";
  int child = startChild("update", {slow.url(), root, work_ / "cfg.xml"}, work_.path());
  ASSERT_GT(child, 0);
  // Long enough for the small files' rows to be committed, too short for the big files.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  killProgram(child);
  waitProgram(child);

  std::set<std::string> recorded;
  zp_queue* rows = zp_queue_create(1000);
  engine::common::readItems((root + kLocal).c_str(), rows);
  while (zp_queue_size(rows) > 0) {
    zp_item* item = static_cast<zp_item*>(zp_queue_pop(rows));
    recorded.insert(item->path);
    engine::common::freeItem(item);
  }
  zp_queue_destroy(rows);
  long long rest = 0;
  for (const auto& [item, name] : packages_)
    if (!recorded.count(item)) rest += packageSize(item);
  const long long kept = keptBytes(root);
  EXPECT_FALSE(recorded.empty()) << "nothing was committed before the kill\n" << log();
  EXPECT_GT(kept, 0) << "nothing was kept of the running transfers";

  auto fast = finish(root);
  EXPECT_LE(bodyBytesSent(fast->accessLog(), ".pkg"), 1.1 * double(rest - kept) + 65536);
}

// A partial that no longer belongs to any file of the release goes at the next update.
TEST_F(ResumeTest, PartialsOfOtherPackagesAreRemoved) {
  Nginx server(served_.path());
  ASSERT_TRUE(server.start());
  writeManifest(served_.path(), server.url(), "r1");
  const std::string root = work_ / "game/";
  // One where downloads are kept now, one where they were kept before the subfolders.
  const std::string stray = root + ".zpdownload/00/0123456789abcdef0123456789abcdef-00.part";
  const std::string older = root + ".zpdownload/0123456789abcdef0123456789abcdef-01.part";
  for (const std::string& left : {stray, older}) {
    writeTextFile(left, "left over");
    writeTextFile(left + ".meta", "left over");
  }
  RunResult run = runUpdate(server.url(), root, false);
  ASSERT_TRUE(run.completed);
  for (const std::string& left : {stray, older}) {
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(left + ".meta"));
  }
  EXPECT_FALSE(fs::exists(root + ".zpdownload")) << "the folder and its subfolders go";
  EXPECT_EQ(release_, installedTree(root));
}

}  // namespace
