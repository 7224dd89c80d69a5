// The file layer's contract, the same on every system: what POSIX does is what Windows must do
// too, as far as the engine relies on it.
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "tests/support/tempdir.h"

namespace {

// Creates or replaces the file with text, through the layer itself.
bool put(const std::string& path, const std::string& text) {
  // No mode is passed here, so the layer's default applies. Truncating matters when the file
  // exists: without it, a shorter text would leave the tail of the old one behind.
  int fd = platformOpen(path, kPlatformWrite | kPlatformCreate | kPlatformTruncate);
  if (fd < 0) return false;
  // A short write counts as failure, so a caller's ASSERT_TRUE never goes on with half a file.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The close stands first in the condition so that it runs even after a failed write; the other
  // way round, short-circuiting would leak the descriptor.
  return ::close(fd) == 0 && written;
}

// A failed open gives a marker text instead of an empty string, so a comparison tells a missing
// file from an empty one and prints which it was.
std::string get(const std::string& path) {
  std::FILE* in = platformOpenStream(path, "r");
  if (in == nullptr) return "(cannot open)";
  std::string text;
  char buffer[256];
  // Appending by count keeps NUL bytes. The loop ends when fread returns 0, which covers both the
  // end of the file and a read error.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  std::fclose(in);
  return text;
}

// The set makes comparisons independent of the order in which the system reports entries, but it
// would also hide an entry reported twice. Tests expecting an empty result rely on the layer
// leaving out "." and "..".
std::set<std::pair<std::string, PlatformFileKind>> listing(const std::string& folder) {
  std::set<std::pair<std::string, PlatformFileKind>> entries;
  EXPECT_TRUE(platformListFolder(folder, [&](const char* name, PlatformFileKind kind) {
    entries.emplace(name, kind);
    return true;
  }));
  return entries;
}

TEST(FileSystemTest, RenameReplacesAnExistingFileAndLeavesAnOpenOneReadable) {
  TempDir tmp;
  ASSERT_TRUE(put(tmp / "new", "new content"));
  ASSERT_TRUE(put(tmp / "old", "old"));
  // Opened before the rename, so that the descriptor is already bound to the file when its name
  // changes.
  int reader = platformOpen(tmp / "new", kPlatformRead);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(platformRename(tmp / "new", tmp / "old"));
  EXPECT_EQ("new content", get(tmp / "old"));
  PlatformFileStatus status;
  EXPECT_FALSE(platformLinkStatus(tmp / "new", &status));
  EXPECT_EQ(ENOENT, errno);
  // What a reader has open moves with its name.
  char head[3] = {};
  // The replaced file began with "old" and the moved one with "new", so three bytes are enough to
  // show which file the descriptor reads.
  EXPECT_EQ(3, ::read(reader, head, sizeof head));
  EXPECT_EQ("new", std::string(head, sizeof head));
  EXPECT_EQ(0, ::close(reader));

  // A rename whose source is missing must fail before it touches the target, which the content
  // check after it confirms.
  EXPECT_FALSE(platformRename(tmp / "gone", tmp / "old"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("new content", get(tmp / "old"));

  // Removing a file that is open works too; its name is gone once it is closed at the latest.
  reader = platformOpen(tmp / "old", kPlatformRead);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(platformRemoveFile(tmp / "old"));
  EXPECT_EQ(0, ::close(reader));
  EXPECT_FALSE(platformLinkStatus(tmp / "old", &status));
  // Creating the name anew shows that the removal left nothing pending that would block its reuse.
  EXPECT_TRUE(put(tmp / "old", "again"));
}

TEST(FileSystemTest, ExclusiveCreateRefusesWhateverHasTheName) {
  TempDir tmp;
  ASSERT_TRUE(put(tmp / "file", "kept"));
  ASSERT_TRUE(platformMakeFolder(tmp / "folder"));
  const unsigned exclusive = kPlatformWrite | kPlatformCreate | kPlatformExclusive | kPlatformNoFollow;
  for (const char* name : {"file", "folder"}) {
    SCOPED_TRACE(name);
    // Cleared on each pass, since the EEXIST left by "file" would otherwise satisfy the check for
    // "folder".
    errno = 0;
    EXPECT_EQ(-1, platformOpen(tmp / name, exclusive));
    EXPECT_EQ(EEXIST, errno);
  }
  EXPECT_EQ("kept", get(tmp / "file"));
  // The same flags succeed on an unused name, so the refusals above come from the names being
  // taken and not from the combination of flags.
  int fd = platformOpen(tmp / "fresh", exclusive, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, ::close(fd));
  PlatformFileStatus status;
  ASSERT_TRUE(platformStatus(tmp / "fresh", &status));
  EXPECT_EQ(PlatformFileKind::kRegular, status.kind);
  EXPECT_EQ(0, status.size);
}

TEST(FileSystemTest, StatusOfFileFolderAndMissingPaths) {
  TempDir tmp;
  ASSERT_TRUE(put(tmp / "file.bin", "12345"));
  ASSERT_TRUE(platformMakeFolder(tmp / "folder"));
  // A size of -1 means that the size is not compared, because what a folder reports as its size
  // depends on the file system. For paths that are not found, kind and size are unused.
  struct Case {
    std::string path;
    bool found;
    PlatformFileKind kind;
    int64_t size;
  };
  const Case cases[] = {
      {tmp / "file.bin", true, PlatformFileKind::kRegular, 5},
      {tmp / "folder", true, PlatformFileKind::kFolder, -1},
      {tmp / "missing", false, PlatformFileKind::kOther, 0},
      {tmp / "no folder/missing", false, PlatformFileKind::kOther, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // None of the paths is a link, so the following and the non-following call must give the same
    // answers.
    for (bool follow : {true, false}) {
      PlatformFileStatus status;
      errno = 0;
      bool found = follow ? platformStatus(c.path, &status) : platformLinkStatus(c.path, &status);
      ASSERT_EQ(c.found, found);
      if (!found) {
        EXPECT_EQ(ENOENT, errno);
        continue;
      }
      EXPECT_EQ(c.kind, status.kind);
      if (c.size >= 0) {
        EXPECT_EQ(c.size, status.size);
      }
      // The bound is 1.5e18, which fits int64_t. A present-day time in microseconds is about
      // 1.7e15 and would fail, so this catches a wrong unit. The braced int64_t makes the product
      // 64 bits wide.
      EXPECT_GT(status.modifiedNanos, int64_t{1500000000} * 1000000000);  // a time, in ns
      EXPECT_GE(status.changedNanos, status.modifiedNanos);
      // put() asks for no execute permission. Folders are exempt because on POSIX the same bit
      // means that they may be searched.
      EXPECT_FALSE(status.kind == PlatformFileKind::kRegular && status.executable());
    }
  }
  // A descriptor tells the same as its path.
  int fd = platformOpen(tmp / "file.bin", kPlatformRead);
  ASSERT_GE(fd, 0);
  PlatformFileStatus byPath, byDescriptor;
  ASSERT_TRUE(platformStatus(tmp / "file.bin", &byPath));
  ASSERT_TRUE(platformDescriptorStatus(fd, &byDescriptor));
  EXPECT_EQ(0, ::close(fd));
  EXPECT_EQ(PlatformFileKind::kRegular, byDescriptor.kind);
  EXPECT_EQ(byPath.size, byDescriptor.size);
  // Nothing writes to the file between the two queries, so the times must match to the nanosecond.
  EXPECT_EQ(byPath.modifiedNanos, byDescriptor.modifiedNanos);
  EXPECT_EQ(byPath.device, byDescriptor.device);
  EXPECT_EQ(byPath.inode, byDescriptor.inode);
}

TEST(FileSystemTest, IdentityFollowsTheFileNotItsName) {
  TempDir tmp;
  ASSERT_TRUE(put(tmp / "a", "same"));
  ASSERT_TRUE(put(tmp / "b", "same"));
  ASSERT_TRUE(platformHardLink(tmp / "a", tmp / "a2"));
  // Unlike a rename, a hard link must not replace a name that is already taken.
  EXPECT_FALSE(platformHardLink(tmp / "a", tmp / "b"));
  EXPECT_EQ(EEXIST, errno);
  PlatformFileStatus a, a2, b;
  ASSERT_TRUE(platformStatus(tmp / "a", &a));
  ASSERT_TRUE(platformStatus(tmp / "a2", &a2));
  ASSERT_TRUE(platformStatus(tmp / "b", &b));
  EXPECT_NE(0u, a.inode);
  EXPECT_EQ(a.device, a2.device);
  EXPECT_EQ(a.inode, a2.inode);
  // Both files lie in one temporary folder and so on one device; with equal contents too, only the
  // inode tells them apart.
  EXPECT_EQ(a.device, b.device);
  EXPECT_NE(a.inode, b.inode);
  // A file renamed over another keeps its own identity under the other's name.
  ASSERT_TRUE(platformRename(tmp / "b", tmp / "a"));
  PlatformFileStatus replaced;
  ASSERT_TRUE(platformStatus(tmp / "a", &replaced));
  EXPECT_EQ(b.inode, replaced.inode);
  // The first file lost the name "a" but lives on through its second link, with its inode
  // unchanged.
  ASSERT_TRUE(platformStatus(tmp / "a2", &a2));
  EXPECT_EQ(a.inode, a2.inode);
}

// Both descriptors belong to this one process, so the lock must be tied to the open file. A lock
// owned by the process, such as a POSIX fcntl record lock, would be granted twice.
TEST(FileSystemTest, LockIsRefusedToASecondHolderUntilTheFirstLetsGo) {
  TempDir tmp;
  const unsigned flags = kPlatformRead | kPlatformCreate | kPlatformNoFollow;
  int first = platformOpen(tmp / "update.lock", flags, 0644);
  int second = platformOpen(tmp / "update.lock", flags, 0644);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(platformLockFile(first));
  errno = 0;
  EXPECT_FALSE(platformLockFile(second));
  EXPECT_EQ(EWOULDBLOCK, errno);
  platformUnlockFile(first);
  EXPECT_EQ(0, ::close(first));
  // The descriptor that was refused can take the lock later without being opened again.
  EXPECT_TRUE(platformLockFile(second));
  platformUnlockFile(second);
  EXPECT_EQ(0, ::close(second));
}

TEST(FileSystemTest, NamesInAnyScriptAreMadeListedAndRemoved) {
  TempDir tmp;
  const std::string folder = tmp / "\xC3\xA9";                       // é
  const std::string file = folder + "/\xE6\x97\xA5\xE6\x9C\xAC.txt";  // 日本.txt
  ASSERT_TRUE(platformMakeFolder(folder));
  ASSERT_TRUE(put(file, "konnichiwa"));
  ASSERT_TRUE(platformMakeFolder(folder + "/\xD0\xB4"));  // д
  EXPECT_EQ((std::set<std::pair<std::string, PlatformFileKind>>{
                {"\xE6\x97\xA5\xE6\x9C\xAC.txt", PlatformFileKind::kRegular},
                {"\xD0\xB4", PlatformFileKind::kFolder}}),
            listing(folder));
  EXPECT_EQ("konnichiwa", get(file));
  ASSERT_TRUE(platformRename(file, folder + "/\xD0\xB4/\xE2\x82\xAC"));  // д/€
  EXPECT_EQ("konnichiwa", get(folder + "/\xD0\xB4/\xE2\x82\xAC"));

  // The rename only moved the file into the subfolder, so the folder is not empty yet. The
  // removals below therefore go from the inside out.
  EXPECT_FALSE(platformRemoveFolder(folder));
  EXPECT_EQ(ENOTEMPTY, errno);
  EXPECT_TRUE(platformRemoveFile(folder + "/\xD0\xB4/\xE2\x82\xAC"));
  EXPECT_TRUE(platformRemove(folder + "/\xD0\xB4"));  // an empty folder, as std::remove does
  EXPECT_TRUE(platformRemoveFolder(folder));
  EXPECT_TRUE(listing(tmp.path()).empty());
}

TEST(FileSystemTest, MissingFoldersAndWrongKindsGiveTheirErrno) {
  TempDir tmp;
  ASSERT_TRUE(put(tmp / "file", "x"));
  ASSERT_TRUE(platformMakeFolder(tmp / "folder"));
  errno = 0;
  // Creating a file makes just the last part of the path, never a missing parent folder.
  EXPECT_EQ(-1, platformOpen(tmp / "missing/new", kPlatformWrite | kPlatformCreate));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(nullptr, platformOpenStream(tmp / "missing/new", "wb"));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_FALSE(platformMakeFolder(tmp / "missing/new"));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_FALSE(platformListFolder(tmp / "missing", [](const char*, PlatformFileKind) {
    return true;
  }));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_FALSE(platformMakeFolder(tmp / "folder"));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_TRUE(platformCanWrite(tmp / "folder"));
  EXPECT_TRUE(listing(tmp / "folder").empty());  // nothing of the question stays
  errno = 0;
  EXPECT_FALSE(platformCanWrite(tmp / "missing"));
  EXPECT_EQ(ENOENT, errno);
  // No errno is checked here because systems differ: Linux gives EISDIR where POSIX names EPERM.
  EXPECT_FALSE(platformRemoveFile(tmp / "folder"));  // a folder is no file
  EXPECT_FALSE(platformRemoveFolder(tmp / "file"));
  EXPECT_EQ(ENOTDIR, errno);
  // Opened for reading, a folder opens as on POSIX, so that the caller can tell and refuse it.
  int fd = platformOpen(tmp / "folder", kPlatformRead);
  ASSERT_GE(fd, 0);
  PlatformFileStatus status;
  ASSERT_TRUE(platformDescriptorStatus(fd, &status));
  EXPECT_EQ(PlatformFileKind::kFolder, status.kind);
  EXPECT_EQ(0, ::close(fd));
}

TEST(FileSystemTest, StreamsAndDescriptorsAreBinaryAndAppendGoesToTheEnd) {
  TempDir tmp;
  const std::string path = tmp / "lines.txt";
  std::FILE* out = platformOpenStream(path, "w");
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(4u, std::fwrite("a\nb\n", 1, 4, out));
  EXPECT_EQ(0, std::fclose(out));
  out = platformOpenStream(path, "a");
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(2u, std::fwrite("c\n", 1, 2, out));
  EXPECT_EQ(0, std::fclose(out));
  int fd = platformOpen(path, kPlatformWrite | kPlatformAppend | kPlatformNoFollow);
  ASSERT_GE(fd, 0);
  // Append mode must override the position. Without it, "d\n" would land on "a\n" and the file
  // would read "d\nb\nc\n".
  EXPECT_EQ(0, ::lseek(fd, 0, SEEK_SET));
  EXPECT_EQ(2, ::write(fd, "d\n", 2));
  EXPECT_TRUE(platformFlush(fd));
  EXPECT_EQ(0, ::close(fd));
  EXPECT_EQ("a\nb\nc\nd\n", get(path));  // no "\r\n" anywhere
  PlatformFileStatus status;
  ASSERT_TRUE(platformStatus(path, &status));
  // 4 + 2 + 2 bytes. The size also catches line ends that a translating read would hide: four
  // "\r\n" would make it 12.
  EXPECT_EQ(8, status.size);
}

TEST(FileSystemTest, HeldFolderListsLooksUpAndRemovesItsOwnEntries) {
  TempDir tmp;
  ASSERT_TRUE(platformMakeFolder(tmp / "top"));
  ASSERT_TRUE(platformMakeFolder(tmp / "top/sub"));
  ASSERT_TRUE(put(tmp / "top/sub/inner", "1"));
  ASSERT_TRUE(put(tmp / "top/file", "22"));
  PlatformFolder top;
  ASSERT_TRUE(top.open(tmp / "top", PlatformFolder::Use::kChange, false));
  PlatformFileStatus status;
  ASSERT_TRUE(top.status("file", false, &status));
  EXPECT_EQ(2, status.size);
  PlatformFolder notAFolder;
  EXPECT_FALSE(notAFolder.openChild(top, "file"));
  EXPECT_EQ(ENOTDIR, errno);
  std::set<std::string> names;
  EXPECT_TRUE(top.list([&](const char* name, PlatformFileKind) {
    names.insert(name);
    return true;
  }));
  EXPECT_EQ((std::set<std::string>{"file", "sub"}), names);
  {
    // The inner scope ends the hold on "sub" before its parent removes it, and "inner" has to go
    // first because only an empty folder can be removed.
    PlatformFolder sub;
    ASSERT_TRUE(sub.openChild(top, "sub"));
    EXPECT_TRUE(sub.remove("inner", false));
  }
  EXPECT_TRUE(top.remove("sub", true));
  // The flag says whether a folder is meant; asking for a folder must not remove a file of that
  // name.
  EXPECT_FALSE(top.remove("file", true));
  EXPECT_TRUE(top.remove("file", false));
  top.close();
  // This succeeds only if the removals through the held folder really emptied it on disk.
  EXPECT_TRUE(platformRemoveFolder(tmp / "top"));

  PlatformFolder lookUp;
  EXPECT_FALSE(lookUp.open(tmp / "top", PlatformFolder::Use::kLookUp, true));
  EXPECT_EQ(ENOENT, errno);
}

TEST(FileSystemTest, HeldFolderKeepsItsEntriesWhenItsPathChanges) {
  // Names joined to a held folder must reach that folder, never whatever took its path since
  // (POSIX follows the folder; Windows keeps it from being moved at all).
  TempDir tmp;
  ASSERT_TRUE(platformMakeFolder(tmp / "top"));
  ASSERT_TRUE(put(tmp / "top/file", "mine"));
  PlatformFolder top;
  ASSERT_TRUE(top.open(tmp / "top", PlatformFolder::Use::kChange, false));
  // Either outcome is accepted. If the move succeeds, a different folder with a file of the same
  // name takes over the old path as a decoy.
  if (platformRename(tmp / "top", tmp / "moved")) {
    ASSERT_TRUE(platformMakeFolder(tmp / "top"));
    ASSERT_TRUE(put(tmp / "top/file", "stranger's"));
  }
  PlatformFileStatus status;
  ASSERT_TRUE(top.status("file", false, &status));
  // "mine" has 4 bytes and "stranger's" has 10, so the size shows which file was reached.
  EXPECT_EQ(4, status.size);
  EXPECT_TRUE(top.remove("file", false));
  top.close();
  // If the folder was moved, the decoy must have survived the removal. If the move was refused,
  // the path still led to the held folder, so its file must be gone.
  EXPECT_TRUE(platformLinkStatus(tmp / "top/file", &status) ? get(tmp / "top/file") ==
                                                                  "stranger's"
                                                            : errno == ENOENT);
}

}  // namespace
