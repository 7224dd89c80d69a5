// Whole updates against nginx on 127.0.0.1, release after release made by zpMake: the installed
// tree is the published folder, file for file, byte for byte and mode for mode, and stays so.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "engine/common/store.h"
#include "tests/engine/update/update_fixture.h"
#include "tests/support/system.h"
#include "zephane/queue.h"

using namespace updatetest;

namespace {

using Modes = std::map<std::string, unsigned>;

struct Entry {
  std::string contents;
  bool executable = false;
};
using Folder = std::map<std::string, Entry>;

Tree contentsOf(const Folder& folder) {
  Tree tree;
  for (const auto& [path, entry] : folder) tree[path] = entry.contents;
  return tree;
}

// Windows has no permission bits: there both sides of a comparison of modes are empty.
constexpr bool kModes = !kOnWindows;

Modes modesOf(const Folder& folder) {
  Modes modes;
  if (!kModes) return modes;
  for (const auto& [path, entry] : folder) modes[path] = entry.executable ? 0755 : 0644;
  return modes;
}

// The permission bits of every regular file below root but the engine's own.
Modes installedModes(const std::string& root) {
  Modes modes;
  if (!kModes) return modes;
  for (const auto& [path, contents] : installedTree(root)) modes[path] = fileMode(root + path);
  return modes;
}

int sqlite(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open(db.c_str(), &handle);
  if (rc == SQLITE_OK) rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  return rc;
}

int rows(const std::string& db) {
  engine::common::ItemList items(1000);
  engine::common::readItems(db.c_str(), items.get());
  return zp_queue_size(items.get());
}

class ExactTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chdir(work_.path().c_str()));  // the engine log lands here
    umask(022);
    selectLoop(work_, false);
    ASSERT_TRUE(nginx_.start());
  }

  // Publishes folder as release version and points update.xml at it.
  void publish(const Folder& folder, const std::string& version, const ManifestValues& v = {}) {
    TempDir input;
    for (const auto& [path, entry] : folder) {
      ASSERT_TRUE(writeTextFile(input / path, entry.contents));
      ASSERT_TRUE(setFileMode(input / path, entry.executable ? 0755 : 0644));
    }
    makeRelease(input.path(), served_.path(), version, false);
    zp_make_result made{};
    makeLastResult(&made);
    ASSERT_EQ(ZP_MAKE_OK, made.status) << made.refused;
    writeManifest(served_.path(), nginx_.url(), version, v);
  }

  RunResult update() {
    RunResult run = runUpdate(nginx_.url(), root_, false);
    EXPECT_TRUE(run.completed);
    return run;
  }

  std::string log() { return readAll(work_ / "Launcher.txt"); }

  TempDir work_, served_, install_;
  Nginx nginx_{served_.path()};
  std::string root_ = install_ / "game/";
};

// Empty files were left out of the release, an executable was installed 644, a mode that alone
// changed stayed as it was, and folders a release emptied stayed behind.
TEST_F(ExactTreeTest, EmptyFilesModesAndEmptiedFolders) {
  Folder first = {
      {"bin/game", {textBytes(4000, 1), true}},
      {"bin/helper.sh", {"#!/bin/sh\n", false}},
      {"empty.dat", {"", false}},
      {"lib/x/empty-tool", {"", true}},
      {"core.req", {textBytes(900, 2), true}},
      {"data/deep/a/one.txt", {textBytes(700, 3), false}},
      {"data/deep/b/two.txt", {textBytes(800, 4), false}},
      {"mods/m.txt", {textBytes(500, 5), false}},
      {"art/logo.png", {noiseBytes(3000, 6), false}},
  };
  publish(first, "r1");
  update();
  EXPECT_EQ(contentsOf(first), installedTree(root_));
  EXPECT_EQ(modesOf(first), installedModes(root_));

  // Only modes change for three files; two nested folders and a file beside a user's are gone.
  ASSERT_TRUE(writeTextFile(root_ + "mods/user.cfg", "mine"));
  Folder second = first;
  second["bin/game"].executable = false;
  second["bin/helper.sh"].executable = true;
  second["core.req"].executable = false;
  second.erase("data/deep/a/one.txt");
  second.erase("data/deep/b/two.txt");
  second.erase("mods/m.txt");
  publish(second, "r2");
  RunResult changed = update();
  EXPECT_EQ(0, changed.queued) << "a mode alone is no reason to fetch";
  EXPECT_EQ(0, changed.installed);
  Tree want = contentsOf(second);
  want["mods/user.cfg"] = "mine";
  EXPECT_EQ(want, installedTree(root_));
  Modes wantModes = modesOf(second);
  if (kModes) wantModes["mods/user.cfg"] = 0644;
  EXPECT_EQ(wantModes, installedModes(root_));
  EXPECT_FALSE(fs::exists(root_ + "data"));
  EXPECT_TRUE(fs::is_directory(root_ + "mods"));
  EXPECT_EQ(int(second.size()), rows(root_ + kLocal)) << "rows of removed files go too";

  // The state remembers the modes: the next run finds nothing to do, and a mode a user changed
  // is put back.
  ASSERT_TRUE(setFileMode(root_ + "bin/helper.sh", 0644));
  RunResult again = update();
  EXPECT_EQ(0, again.queued);
  EXPECT_EQ(wantModes, installedModes(root_));

  // Everything removed: the installation folder itself and the user's folder stay.
  fs::remove(root_ + "mods/user.cfg");
  ASSERT_TRUE(writeTextFile(root_ + "saves/slot1", "progress"));
  publish({{"only.txt", {"x", false}}}, "r3");
  update();
  EXPECT_EQ((Tree{{"only.txt", "x"}, {"saves/slot1", "progress"}}), installedTree(root_));
  for (const char* gone : {"bin", "lib", "art"}) EXPECT_FALSE(fs::exists(root_ + gone)) << gone;
  // The user emptied that one, not the update.
  EXPECT_TRUE(fs::is_directory(root_ + "mods"));
}

// A folder that became a file, or a file that became a folder, once made every update fail
// with errno 21 (or write errors) and retry for ever: the old release's entries were removed only
// after all downloads.
TEST_F(ExactTreeTest, FolderAndFileTradePlaces) {
  Folder first = {{"a/b.txt", {textBytes(600, 1), false}},
                  {"a/c/d.txt", {textBytes(600, 2), false}},
                  {"e", {textBytes(700, 3), true}},
                  {"k.txt", {"keep", false}}};
  Folder second = {{"a", {textBytes(900, 4), true}},
                   {"e/f.txt", {textBytes(800, 5), false}},
                   {"e/g/h.txt", {textBytes(800, 6), false}},
                   {"k.txt", {"keep", false}}};
  publish(first, "r1");
  update();
  // A file of the user's inside the folder that becomes a file is kept aside, not lost.
  ASSERT_TRUE(writeTextFile(root_ + "a/c/mine.txt", "mine"));
  publish(second, "r2");
  RunResult run = update();
  EXPECT_EQ(0, run.failedAttempts);
  Tree want = contentsOf(second);
  want["a.zpkept/c/mine.txt"] = "mine";
  EXPECT_EQ(want, installedTree(root_));
  EXPECT_NE(std::string::npos, log().find("user files moved aside"));

  fs::remove_all(root_ + "a.zpkept");
  publish(first, "r3");
  update();
  EXPECT_EQ(contentsOf(first), installedTree(root_));
  EXPECT_EQ(modesOf(first), installedModes(root_));
  RunResult settled = update();
  EXPECT_EQ(0, settled.queued);
}

// An empty release, or one whose item table has another layout, once made every installation
// delete all its files, with success. Only a release made empty on purpose may.
TEST_F(ExactTreeTest, ReleaseThatWouldRemoveEverythingIsRefused) {
  Folder first = {{"a.txt", {textBytes(500, 1), false}}, {"b/c.txt", {textBytes(500, 2), false}}};
  publish(first, "r1");
  update();
  const Tree installed = contentsOf(first);
  publish({{"x.txt", {"x", false}}}, "r2");
  std::string releaseDb = served_ / "r2/" + kRemote;
  const std::string pristine = readAll(releaseDb);
  struct Case {
    const char* what;
    const char* sql;
    const char* logged;
  };
  const Case cases[] = {
      {"no rows", "delete from item; delete from file;", "release refused: it holds no file"},
      {"another layout", "alter table item add column more text;", "release database unreadable"},
      {"rows without their table", "alter table item rename to items;",
       "release database unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeTextFile(releaseDb, pristine));
    ASSERT_EQ(SQLITE_OK, sqlite(releaseDb, c.sql));
    RunResult run = runUpdate(nginx_.url(), root_, false);
    EXPECT_EQ(ZP_PLAN_NO_RELEASE_DB, updatePlanStatus());
    EXPECT_EQ(installed, installedTree(root_));
    EXPECT_EQ(2, rows(root_ + kLocal));
    EXPECT_NE(std::string::npos, log().find(c.logged));
  }

  // Made empty on purpose, it removes every file of the release, and only those.
  ASSERT_TRUE(writeTextFile(root_ + "user.txt", "mine"));
  TempDir nothing;
  makeSetAllowEmpty(true);
  makeRelease(nothing.path(), served_.path(), "r3", false);
  makeSetAllowEmpty(false);
  writeManifest(served_.path(), nginx_.url(), "r3");
  update();
  EXPECT_EQ((Tree{{"user.txt", "mine"}}), installedTree(root_));
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_EQ(0, rows(root_ + kLocal));
}

// Rows of files that left the release were never deleted and the lists were cut at
// "maxWaitDownload": after enough releases of renamed files current files were fetched on every
// run, stale files stayed, and a small limit deleted files of the current release.
TEST_F(ExactTreeTest, TenReleasesOfRenamedFilesSettle) {
  ManifestValues small;
  small.maxRun = 2;
  small.maxWait = 3;  // fewer than the files of one release
  for (int r = 1; r <= 10; ++r) {
    SCOPED_TRACE(r);
    Folder folder = {{"stable.txt", {textBytes(300, 99), false}}};
    for (int j = 0; j < 5; ++j) {
      folder["set" + std::to_string(r) + "/f" + std::to_string(j) + ".txt"] = {
          textBytes(200 + j, r * 10 + j), false};
    }
    publish(folder, "r" + std::to_string(r), small);
    update();
    EXPECT_EQ(contentsOf(folder), installedTree(root_));
    RunResult rerun = update();
    EXPECT_EQ(0, rerun.queued);
    EXPECT_EQ(0, rerun.installed);
    EXPECT_EQ(int(folder.size()), rows(root_ + kLocal));
  }
}

// Checks of what is in place: a truncated file is fetched again by the next update, a state
// database that cannot be read is set aside and rebuilt from the files in place (nothing
// fetched), and a required file the archive brought in another version is fetched.
TEST_F(ExactTreeTest, FilesInPlaceAreCheckedAndTheStateRebuilt) {
  Folder first = {{"a.txt", {textBytes(5000, 1), false}},
                  {"bin/tool", {textBytes(3000, 2), true}},
                  {"core.req", {textBytes(900, 3), false}}};
  publish(first, "r1");
  update();
  ASSERT_EQ(contentsOf(first), installedTree(root_));

  fs::resize_file(root_ + "a.txt", 100);
  RunResult truncated = update();
  EXPECT_EQ(1, truncated.installed);
  EXPECT_EQ(contentsOf(first), installedTree(root_));

  for (const char* damage : {"garbage", "another layout"}) {
    SCOPED_TRACE(damage);
    if (std::string(damage) == "garbage") {
      ASSERT_TRUE(writeTextFile(root_ + kLocal, std::string(8192, 'Z')));
    } else {
      ASSERT_EQ(SQLITE_OK, sqlite(root_ + kLocal, "alter table item add column more text;"));
    }
    ASSERT_TRUE(setFileMode(root_ + "bin/tool", 0644));
    RunResult rebuilt = update();
    EXPECT_EQ(0, rebuilt.queued) << "files in place are not fetched again";
    EXPECT_EQ(3, rows(root_ + kLocal));
    EXPECT_NE(std::string::npos, log().find("state database unreadable"));
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().rfind(std::string(kLocal) + ".unreadable-", 0) == 0) {
        ++aside;
        fs::remove(entry.path());
      }
    }
    EXPECT_EQ(1, aside);
    EXPECT_EQ(modesOf(first), installedModes(root_));
  }

  // A new installation served the previous release's archive: the required file it brings has
  // the release's size but not its bytes.
  Folder second = first;
  second["core.req"].contents = textBytes(900, 33);
  publish(second, "r2");
  std::string oldArchive = readAll(served_ / "r1/" + kRequire);
  ASSERT_TRUE(writeTextFile(served_ / "r2/" + kRequire, oldArchive));
  fs::remove_all(root_);
  update();
  EXPECT_EQ(contentsOf(second), installedTree(root_));
  EXPECT_NE(std::string::npos, log().find("file differs from the release. path=core.req"));
}

}  // namespace
