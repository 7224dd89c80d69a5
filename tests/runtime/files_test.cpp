#include "zephane/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"
#include "zephane/strings.h"

namespace {

std::string take(char* s) {
  std::string out = s ? s : "(null)";
  zp_free(s);
  return out;
}

namespace fs = std::filesystem;

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(nativePath(path), ec).type() == fs::file_type::directory;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(nativePath(path), ec));
}

TEST(FilesTest, PathPieces) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* folder;
  };
  const Case cases[] = {
      {"a/b.tar.gz", ".gz", "a/"},
      {"a/b.", "(null)", "a/"},
      {"abc", "(null)", "(null)"},
      {"a.b/c", ".b/c", "a.b/"},  // a dot in a folder name counts
      {"a/b/c.txt", ".txt", "a/b/"},
      {"/c", "(null)", "(null)"},  // a '/' in first place gives no folder
      {"c.txt", ".txt", "(null)"},
      {"a\\b.x", ".x", "(null)"},  // a backslash is an ordinary character
      {"", "(null)", "(null)"},
      {nullptr, "(null)", "(null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(c.suffix, take(zp_file_suffix(c.path)));
    EXPECT_EQ(c.folder, take(zp_file_folder(c.path)));
  }
}

TEST(FilesTest, RelativePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"D:/x/", "D:/x/sub/f.txt", "sub/f.txt"},
      {"D:/x/", "D:/x/f", "(null)"},       // one byte left
      {"D:/x/", "D:/x/fg", "fg"},
      {"D:/x/", "E:/y/f.txt", "(null)"},   // base absent
      {"top/", "a/top/bc", "p/bc"},        // a substring test, then a cut by the base's length
      {"top/", "", "(null)"},
      {"top/", nullptr, "(null)"},
      {nullptr, "ab", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base ? c.base : "(null)") + " " + (c.path ? c.path : "(null)"));
    EXPECT_EQ(c.want, take(zp_file_relative_path(c.base, c.path)));
  }
}

TEST(FilesTest, ReadWriteAndCreate) {
  TempDir dir;
  void* data = reinterpret_cast<void*>(1);
  int size = 7;
  EXPECT_EQ(-1, zp_file_read((dir / "missing").c_str(), &data, &size));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0, size);
  EXPECT_EQ(-1, zp_file_read(dir.path().c_str(), &data, &size)) << "a folder is not a file";
  EXPECT_FALSE(zp_file_find(dir.path().c_str()));
  EXPECT_FALSE(zp_file_find((dir / "missing").c_str()));

  const std::string empty = dir / "empty";
  EXPECT_EQ(0, zp_file_write(empty.c_str(), nullptr, 10));
  EXPECT_TRUE(zp_file_find(empty.c_str()));
  data = reinterpret_cast<void*>(1);
  size = 7;
  EXPECT_EQ(0, zp_file_read(empty.c_str(), &data, &size));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0, size);

  const std::string bytes("a\0b\xff\n", 5);
  const std::string file = dir / "bin";
  EXPECT_EQ(5, zp_file_write(file.c_str(), bytes.data(), 5));
  ASSERT_EQ(5, zp_file_read(file.c_str(), &data, &size));
  EXPECT_EQ(5, size);
  EXPECT_EQ(bytes, std::string(static_cast<char*>(data), 5));
  zp_free(data);
  EXPECT_EQ(5, zp_file_read(file.c_str(), nullptr, nullptr));

  EXPECT_TRUE(zp_file_create(file.c_str()));  // truncates
  EXPECT_EQ("", readTextFile(file));
  EXPECT_FALSE(zp_file_create((dir / "no/such/folder/f").c_str()));
  EXPECT_EQ(-1, zp_file_write((dir / "no/such/folder/f").c_str(), "x", 1));

  const std::string moved = dir / "moved";
  ASSERT_EQ(0, zp_file_rename(file.c_str(), moved.c_str()));
  EXPECT_FALSE(fileExists(file));
  EXPECT_EQ(0, zp_file_remove(moved.c_str()));
  EXPECT_NE(0, zp_file_remove(moved.c_str()));
}

// Sizes are int at this interface: a file of 2 GiB or more cannot be described, so it is refused
// rather than read with a wrapped length. A sparse file costs no disk.
TEST(FilesTest, FilesOfTwoGibibytesAreRefused) {
  TempDir dir;
  const std::string big = dir / "big";
  ASSERT_TRUE(makeSizedFile(big, int64_t{1} << 31));
  void* data = reinterpret_cast<void*>(1);
  int size = 7;
  EXPECT_EQ(-1, zp_file_read(big.c_str(), &data, &size));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0, size);
  size = 7;
  EXPECT_FALSE(zp_file_copy(big.c_str(), (dir / "copy").c_str(), &size, true));
  EXPECT_EQ(0, size);
  EXPECT_FALSE(fileExists(dir / "copy"));
}

TEST(FilesTest, CopyRespectsOverwriteAndMakesFolders) {
  TempDir dir;
  const std::string src = dir / "src.bin";
  const std::string dest = dir / "out/deep/dest.bin";
  ASSERT_TRUE(writeTextFile(src, "new contents"));
  int size = -1;

  EXPECT_FALSE(zp_file_copy((dir / "missing").c_str(), dest.c_str(), &size, true));
  EXPECT_EQ(0, size);
  EXPECT_FALSE(exists(dest));

  ASSERT_TRUE(zp_file_copy(src.c_str(), dest.c_str(), &size, false));
  EXPECT_EQ(12, size);
  EXPECT_EQ("new contents", readTextFile(dest));

  ASSERT_TRUE(writeTextFile(dest, "old"));
  size = -1;
  EXPECT_FALSE(zp_file_copy(src.c_str(), dest.c_str(), &size, false));
  EXPECT_EQ(0, size);
  EXPECT_EQ("old", readTextFile(dest));

  EXPECT_TRUE(zp_file_copy(src.c_str(), dest.c_str(), &size, true));
  EXPECT_EQ(12, size);
  EXPECT_EQ("new contents", readTextFile(dest));

  const std::string empty = dir / "empty";
  ASSERT_TRUE(writeTextFile(empty, ""));
  EXPECT_TRUE(zp_file_copy(empty.c_str(), dest.c_str(), &size, true));
  EXPECT_EQ(0, size);
  EXPECT_EQ("", readTextFile(dest));
}

TEST(FilesTest, CopySpanningSeveralChunksAndOntoItself) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  const std::string src = dir / "big";
  ASSERT_TRUE(writeTextFile(src, big));
  int size = 0;
  ASSERT_TRUE(zp_file_copy(src.c_str(), (dir / "copy").c_str(), &size, false));
  EXPECT_EQ(static_cast<int>(big.size()), size);
  EXPECT_TRUE(readTextFile(dir / "copy") == big);

  // Truncating the destination before reading would empty the one file both names point at.
  EXPECT_TRUE(zp_file_copy(src.c_str(), src.c_str(), &size, true));
  EXPECT_EQ(static_cast<int>(big.size()), size);
  EXPECT_TRUE(readTextFile(src) == big);
}

TEST(FilesTest, FolderMakeCreatesEveryPrefixButTheLast) {
  TempDir dir;
  zp_folder_make((dir / "a/b/c").c_str());
  EXPECT_TRUE(isFolder(dir / "a"));
  EXPECT_TRUE(isFolder(dir / "a/b"));
  EXPECT_FALSE(exists(dir / "a/b/c"));

  zp_folder_make((dir / "x//y/z/").c_str());
  EXPECT_TRUE(isFolder(dir / "x/y/z"));

  // A component with ':' in second place reads as a drive and is left alone (on Windows it is
  // one, and no such name can be made).
  if (!kOnWindows) {
    fs::current_path(dir.path());
    zp_folder_make("C:/d/e");
    EXPECT_FALSE(exists(dir / "C:"));
    zp_folder_make("rel/q:/f");
    EXPECT_TRUE(isFolder(dir / "rel"));
    EXPECT_FALSE(exists(dir / "rel/q:"));
    fs::current_path("/");
  }

  zp_folder_make(nullptr);
  zp_folder_make("");
}

struct Seen {
  std::vector<std::string> bases;
  std::multiset<std::string> relatives;
};

void record(const char* base, const char* relative, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->bases.push_back(base ? base : "(null)");
  seen->relatives.insert(relative ? relative : "(null)");
}

TEST(FilesTest, ScanGivesPathsRelativeToTheTop) {
  TempDir dir;
  const std::string top = dir / "top/";
  for (const char* f : {"a.txt", "sub/b.txt", "sub/deep/er/c.ext", "x", "sub/y"}) {
    ASSERT_TRUE(writeTextFile(top + f, f));
  }
  fs::create_directory(nativePath(top + "emptydir"));
  // Outside the tree: a link to it must not lead the walk there, and a pipe would stall a reader.
  // Windows has neither links nor named pipes to make here.
  ASSERT_TRUE(writeTextFile(dir / "outside/secret.txt", "no"));
  std::multiset<std::string> want = {"a.txt", "sub/b.txt", "sub/deep/er/c.ext", "sub/y",
                                     "(null)"};  // "x" has one byte
  if (!kOnWindows) {
    ASSERT_TRUE(makeSymlink(dir / "outside", top + "link"));
    ASSERT_TRUE(makeSymlink(top + "a.txt", top + "filelink"));
    ASSERT_TRUE(makeFifo(top + "pipe"));
    want.insert("filelink");
  }

  Seen seen;
  zp_folder_scan(top.c_str(), record, nullptr, &seen);
  EXPECT_EQ(want, seen.relatives);
  for (const std::string& b : seen.bases) EXPECT_EQ(top, b);

  Seen none;
  EXPECT_NE(0, zp_folder_scan((dir / "missing/").c_str(), record, nullptr, &none));
  EXPECT_TRUE(none.relatives.empty());
}

TEST(FilesTest, RemoveTakesTheWholeTreeButNotWhatLinksPointAt) {
  TempDir dir;
  const std::string top = dir / "top/";
  for (const char* f : {"a", "s1/b", "s1/s2/s3/c", "s1/s2/d", "s4/e"}) {
    ASSERT_TRUE(writeTextFile(top + f, "x"));
  }
  fs::create_directory(nativePath(top + "s5"));
  ASSERT_TRUE(writeTextFile(dir / "keep/k.txt", "keep"));
  const bool links = !kOnWindows;  // Windows: no links made here
  if (links) {
    ASSERT_TRUE(makeSymlink(dir / "keep", top + "s1/link"));
  }

  EXPECT_EQ(0, zp_folder_remove(top.c_str()));
  EXPECT_FALSE(exists(dir / "top"));
  EXPECT_EQ("keep", readTextFile(dir / "keep/k.txt"));

  // Named directly, a link to a folder goes as a link.
  if (links) {
    ASSERT_TRUE(makeSymlink(dir / "keep", dir / "alias"));
    EXPECT_EQ(0, zp_folder_remove((dir / "alias/").c_str()));
    EXPECT_FALSE(exists(dir / "alias"));
    EXPECT_EQ("keep", readTextFile(dir / "keep/k.txt"));
  }

  EXPECT_NE(0, zp_folder_remove((dir / "missing/").c_str()));
  ASSERT_TRUE(writeTextFile(dir / "plain", "data"));
  EXPECT_NE(0, zp_folder_remove((dir / "plain/").c_str()));
  EXPECT_EQ("data", readTextFile(dir / "plain")) << "a file named as a folder is not removed";
}

// Every name of the root is refused, not only "/". Run in a child shut inside a temporary folder,
// so that a fault can only empty that folder.
TEST(FilesTest, RemoveRefusesTheRootUnderAnyName) {
  ZP_SKIP_ON_WINDOWS("chroot to shut the test inside a folder");
  TempDir dir;
  ASSERT_TRUE(writeTextFile(dir / "keep/k.txt", "keep"));
  int child = forkChild([&] {
    if (!changeRoot(dir.path(), "/keep")) return 77;
    int removed = 0;
    for (const char* name : {"/", "//", "/./", "/../", "/keep/../", "../", "../../"}) {
      removed += zp_folder_remove(name) == 0 ? 1 : 0;
    }
    return removed;
  });
  ASSERT_GE(child, 0);
  const int status = waitProgram(child);
  ASSERT_GE(status, 0) << "the child did not exit by itself";
  if (status == 77) GTEST_SKIP() << "cannot change the root folder here";
  EXPECT_EQ(0, status);
  EXPECT_EQ("keep", readTextFile(dir / "keep/k.txt"));
}

}  // namespace
