#include "runtime/file_kit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Every entry of a folder (not below it), by name.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(nativePath(folder)))
    out.insert(utf8Path(e.path().filename()));
  return out;
}

TEST(AtomicFileTest, CommitReplacesWholeAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string target = tmp / "sub/target.bin";
  ASSERT_TRUE(writeTextFile(target, "old content"));
  ASSERT_TRUE(setFileMode(target, 0640));
  zp::AtomicFile file;
  ASSERT_TRUE(file.open(target));
  // Big and small writes mixed, so that the buffered and the direct path both run.
  std::string big(200 * 1000, 'b');
  EXPECT_TRUE(file.write("head ", 5));
  EXPECT_TRUE(file.write(big.data(), big.size()));
  EXPECT_TRUE(file.write(" tail", 5));
  EXPECT_EQ("old content", readTextFile(target));  // nothing visible before the commit
  EXPECT_EQ(zp::AtomicFile::Outcome::kOk, file.commit());
  EXPECT_TRUE(readTextFile(target) == "head " + big + " tail");
  // The replaced file lends its permissions (Windows has none).
  if (!kOnWindows) {
    EXPECT_EQ(0640u, fileMode(target));
  }
  EXPECT_EQ((std::set<std::string>{"target.bin"}), namesIn(tmp / "sub"));

  zp::AtomicFile explicitMode;
  ASSERT_TRUE(explicitMode.open(target, 0755));
  EXPECT_EQ(zp::AtomicFile::Outcome::kOk, explicitMode.commit());
  EXPECT_EQ("", readTextFile(target));
  if (!kOnWindows) {
    EXPECT_EQ(0755u, fileMode(target));
  }
}

TEST(AtomicFileTest, UncommittedOrFailedFileKeepsTheOldOne) {
  TempDir tmp;
  const std::string target = tmp / "target.txt";
  ASSERT_TRUE(writeTextFile(target, "installed"));
  {
    zp::AtomicFile file;
    ASSERT_TRUE(file.open(target));
    file.write("half", 4);
  }  // destroyed without commit
  EXPECT_EQ("installed", readTextFile(target));
  EXPECT_EQ((std::set<std::string>{"target.txt"}), namesIn(tmp.path()));

  // A folder where the file should go: the rename fails, and neither side changes.
  const std::string folder = tmp / "folder";
  ASSERT_TRUE(writeTextFile(folder + "/inside", "x"));
  zp::AtomicFile file;
  ASSERT_TRUE(file.open(folder));
  file.write("new", 3);
  EXPECT_EQ(zp::AtomicFile::Outcome::kRenameFailed, file.commit());
  EXPECT_NE(0, file.error());
  EXPECT_EQ("x", readTextFile(folder + "/inside"));
  EXPECT_EQ((std::set<std::string>{"target.txt", "folder"}), namesIn(tmp.path()));

  // No folder can be made where a file is.
  zp::AtomicFile blocked;
  EXPECT_FALSE(blocked.open(target + "/below"));
  EXPECT_EQ(zp::AtomicFile::Outcome::kNotOpen, blocked.commit());
  zp::AtomicFile missing;
  EXPECT_FALSE(missing.open(tmp / "no/such/file", zp::AtomicFile::kKeepMode,
                            zp::AtomicFile::Folders::kExisting));
  EXPECT_FALSE(fileExists(tmp / "no"));
}

// A disk that fills up while the file is written: the write fails, the commit says so, and the
// installed file stays whole. Run in a child whose file size limit plays the full disk.
TEST(AtomicFileTest, WriteFailureKeepsTheOldFile) {
  ZP_SKIP_ON_WINDOWS("limit on the size of the files a process writes");
  TempDir tmp;
  const std::string target = tmp / "target.txt";
  ASSERT_TRUE(writeTextFile(target, "installed"));
  int child = forkChild([&] {
    if (!limitFileSize(100 * 1024)) return 2;
    zp::AtomicFile file;
    if (!file.open(target)) return 3;
    std::string block(64 * 1024, 'z');
    for (int i = 0; i < 4; ++i) file.write(block.data(), block.size());
    return file.failed() && file.commit() == zp::AtomicFile::Outcome::kWriteFailed ? 0 : 1;
  });
  ASSERT_GE(child, 0);
  EXPECT_EQ(0, waitProgram(child));
  EXPECT_EQ("installed", readTextFile(target));
  EXPECT_EQ((std::set<std::string>{"target.txt"}), namesIn(tmp.path()));
}

// A target whose last name part leaves no room for the temporary's suffix still gets replaced.
TEST(AtomicFileTest, LongLastNamePartStillCommits) {
  TempDir tmp;
  const std::string target = tmp / std::string(250, 'n');
  ASSERT_TRUE(writeTextFile(target, "old"));
  zp::AtomicFile file;
  ASSERT_TRUE(file.open(target)) << file.error();
  EXPECT_EQ(0u, file.tempPath().rfind(tmp.path(), 0));  // in the same folder
  file.write("new", 3);
  EXPECT_EQ(zp::AtomicFile::Outcome::kOk, file.commit());
  EXPECT_EQ("new", readTextFile(target));
  EXPECT_EQ(1u, namesIn(tmp.path()).size());
}

// Folders made at commit: until then the temporary waits in the nearest folder that exists, so
// a file given up leaves no folder behind.
TEST(AtomicFileTest, FoldersMadeOnlyAtCommit) {
  TempDir tmp;
  const std::string target = tmp / "a/b/file.dat";
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    zp::AtomicFile file;
    ASSERT_TRUE(file.open(target, zp::AtomicFile::kKeepMode, zp::AtomicFile::Folders::kAtCommit))
        << file.error();
    EXPECT_EQ(tmp.path(), file.tempPath().substr(0, file.tempPath().rfind('/') + 1));
    EXPECT_FALSE(fs::exists(tmp / "a"));
    file.write("data", 4);
    if (commit) {
      EXPECT_EQ(zp::AtomicFile::Outcome::kOk, file.commit());
    } else {
      file.discard();
    }
  }
  EXPECT_EQ("data", readTextFile(target));
  EXPECT_EQ((std::set<std::string>{"a"}), namesIn(tmp.path()));
  // An existing folder takes the temporary beside the target, as open() always did.
  zp::AtomicFile again;
  ASSERT_TRUE(again.open(target, zp::AtomicFile::kKeepMode, zp::AtomicFile::Folders::kAtCommit));
  EXPECT_EQ(0u, again.tempPath().rfind(target + ".zptmp-", 0));
}

TEST(AtomicFileTest, ExactTemporaryIsKeptOrRenamedLater) {
  TempDir tmp;
  const std::string target = tmp / "pkg/file.dat";
  const std::string temp = target + ".zpdl";
  ASSERT_TRUE(writeTextFile(temp, "leftover of a killed run, longer than the new content"));
  {
    zp::AtomicFile file;
    ASSERT_TRUE(file.openAt(temp));
    file.write("fresh", 5);
    ASSERT_TRUE(file.keep());
  }
  EXPECT_EQ("fresh", readTextFile(temp));  // kept past the destructor
  EXPECT_FALSE(fileExists(target));

  zp::AtomicFile file;
  ASSERT_TRUE(file.openAt(temp));
  file.write("final", 5);
  EXPECT_EQ(zp::AtomicFile::Outcome::kOk, file.commitTo(target));
  EXPECT_EQ("final", readTextFile(target));
  EXPECT_FALSE(fileExists(temp));

  // A link planted under the temporary name is replaced, never written through.
  if (kOnWindows) return;  // no links made here
  ASSERT_TRUE(writeTextFile(tmp / "victim", "untouched"));
  ASSERT_TRUE(makeSymlink(tmp / "victim", temp));
  zp::AtomicFile linked;
  ASSERT_TRUE(linked.openAt(temp));
  linked.write("payload", 7);
  linked.discard();
  EXPECT_EQ("untouched", readTextFile(tmp / "victim"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST(SafeRelativePathTest, Rules) {
  struct Case {
    std::string name;
    bool safe;       // isSafeRelativePath
    bool contained;  // isContainedRelativePath, the archive's looser rule
  };
  const Case cases[] = {
      {"a.txt", true, true},
      {"sub/deeper/a.txt", true, true},
      {"..a/b..", true, true},
      {"", false, false},
      {"/etc/passwd", false, false},
      {"\\x", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"sub/../../x", false, false},
      {"sub\\..\\x", false, false},
      {"C:x", false, false},
      {"a/b:stream", false, false},
      // As a C string the name ends at the NUL ("x"); read with its length it would escape.
      {std::string("x\0../y", 6), true, false},
      // Names a real folder may hold: the archive keeps them, a manifest may not use them.
      {"a\\b", false, true},
      {"icon\r", false, true},
      {"./a", false, true},
      {"a/./b", false, true},
      {"a//b", false, true},
      {"a/", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(c.safe, zp::isSafeRelativePath(c.name.c_str(), 1000));
    EXPECT_EQ(c.contained, zp::isContainedRelativePath(c.name));
  }
  EXPECT_FALSE(zp::isSafeRelativePath(nullptr, 1000));
  EXPECT_TRUE(zp::isSafeRelativePath("abcd", 4));
  EXPECT_FALSE(zp::isSafeRelativePath("abcde", 4));
}

struct Walked {
  std::string relative;
  std::string full;
  uint64_t size;
};

std::vector<Walked> walk(const std::string& top) {
  std::vector<Walked> out;
  zp::walkFolder(top, [&](const std::string& relative, const std::string& full, uint64_t size) {
    out.push_back({relative, full, size});
    return true;
  });
  return out;
}

// The order a depth-first walk in listing order must give, from the standard library's listing.
void expectedOrder(const std::string& top, const std::string& relative,
                   std::vector<std::string>* out) {
  for (const auto& e : fs::directory_iterator(nativePath(top + relative))) {
    std::string name = relative + utf8Path(e.path().filename());
    if (e.is_symlink()) {
      if (e.is_regular_file()) out->push_back(name);
    } else if (e.is_directory()) {
      expectedOrder(top, name + "/", out);
    } else if (e.is_regular_file()) {
      out->push_back(name);
    }
  }
}

TEST(WalkFolderTest, ListingOrderLinksAndSizes) {
  TempDir tmp;
  const std::string top = tmp / "top/";
  const std::map<std::string, std::string> files = {
      {"a.txt", "aaaa"}, {"x", "1"}, {"sub/b.bin", "bb"}, {"sub/deep/c", "ccc"},
      {"sub/y", "yy"},   {"zz/d", ""}, {"m/n/o/p", "pppp"}};
  for (const auto& [name, content] : files) ASSERT_TRUE(writeTextFile(top + name, content));
  fs::create_directory(nativePath(top + "emptydir"));
  ASSERT_TRUE(writeTextFile(tmp / "outside/secret.txt", "no"));
  const bool links = !kOnWindows;  // Windows: no links or named pipes made here
  if (links) {
    ASSERT_TRUE(makeSymlink(tmp / "outside", top + "folderlink"));
    ASSERT_TRUE(makeSymlink(top + "sub/b.bin", top + "filelink"));
    ASSERT_TRUE(makeSymlink(tmp / "gone", top + "dangling"));
    ASSERT_TRUE(makeFifo(top + "pipe"));
  }

  std::vector<Walked> seen = walk(top);
  std::vector<std::string> want;
  expectedOrder(top, "", &want);
  ASSERT_EQ(want.size(), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(want[i], seen[i].relative);
    EXPECT_EQ(top + want[i], seen[i].full);
    std::string content = want[i] == "filelink" ? files.at("sub/b.bin") : files.at(want[i]);
    EXPECT_EQ(content.size(), seen[i].size);
  }
  // The file behind the link to a folder never shows; the one-byte name does.
  std::set<std::string> names;
  for (const Walked& w : seen) names.insert(w.relative);
  EXPECT_EQ(0u, names.count("folderlink/secret.txt"));
  EXPECT_EQ(1u, names.count("x"));
  EXPECT_EQ(links ? 1u : 0u, names.count("filelink"));

  int calls = 0;
  EXPECT_FALSE(zp::walkFolder(top, [&](const std::string&, const std::string&, uint64_t) {
    return ++calls < 2;  // ends the walk at the second file
  }));
  EXPECT_EQ(2, calls);
  EXPECT_FALSE(zp::walkFolder(tmp / "missing/", [](auto&, auto&, uint64_t) { return true; }));
}

TEST(ArchiveRecordWriterTest, RecordsAppearOnlyWhenFinished) {
  TempDir tmp;
  const std::string path = tmp / "a.pack";
  {
    zp::ArchiveRecordWriter writer;
    ASSERT_TRUE(writer.open(path));
    writer.add("ab", "xyz");
    writer.add(std::string("n\0m", 3), "");
    EXPECT_FALSE(fileExists(path));
    ASSERT_TRUE(writer.finish());
  }
  const std::string want = std::string("\x02\0\0\0\x03\0\0\0" "abxyz", 13) +
                           std::string("\x03\0\0\0\0\0\0\0n\0m", 11);
  EXPECT_TRUE(want == readTextFile(path));

  zp::ArchiveRecordWriter abandoned;
  ASSERT_TRUE(abandoned.open(path));
  abandoned.add("new", "record");
  abandoned.abandon();
  EXPECT_FALSE(abandoned.finish());
  EXPECT_TRUE(want == readTextFile(path));  // the earlier archive stays as it was
  EXPECT_EQ((std::set<std::string>{"a.pack"}), namesIn(tmp.path()));

  zp::ArchiveRecordWriter never;
  never.add("x", "y");
  EXPECT_FALSE(never.finish());
}

}  // namespace
