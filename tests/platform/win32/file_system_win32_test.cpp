// What the Windows side of the file layer does beyond mapping each call: names Windows would
// change refused, POSIX's indifference to read-only files, and paths past MAX_PATH.
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_system.h"
#include "platform/win32/wide.h"
#include "tests/platform/win32/temp_folder.h"

using platform::win32::systemPath;

namespace {

// Creates the file or empties an existing one, so afterwards it holds just this text; a short
// write counts as failure.
bool put(const std::string& path, const std::string& text) {
  int fd = platformOpen(path, kPlatformWrite | kPlatformCreate | kPlatformTruncate);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The close comes first in the condition, so the descriptor is released even when the write fell
  // short.
  return ::close(fd) == 0 && written;
}

TEST(Win32FileSystemTest, NamesWindowsWouldReadOtherwiseAreRefused) {
  // "x." and "x " would reach "x"; a device name reaches the device in any folder.
  Win32TempFolder temp;
  ASSERT_TRUE(put(temp / "x", "the file x"));
  const char* names[] = {"x.", "x ", "sub./x", "NUL", "con.txt", "Aux", "com1", "LPT9.log",
                         "CONOUT$", "nul .txt"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    PlatformFileStatus status;
    // Cleared for each name, so an EINVAL left by the one before cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(-1, platformOpen(temp / name, kPlatformWrite | kPlatformCreate | kPlatformTruncate));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_FALSE(platformStatus(temp / name, &status));
    EXPECT_FALSE(platformRemove(temp / name));
    EXPECT_FALSE(platformRename(temp / "x", temp / name));
  }
  PlatformFileStatus status;
  ASSERT_TRUE(platformStatus(temp / "x", &status));
  // "the file x" is 10 bytes. Had "x." or "x " reached it, the truncating open would have left 0
  // bytes, and a remove or rename would have made the status call fail.
  EXPECT_EQ(10, status.size);
  // Names that only look alike are ordinary names, and "." and ".." keep their meaning.
  for (const char* name : {"console", "com10", "nul_", "x.y", "a..b", ".hidden"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(put(temp / name, "ordinary"));
  }
  ASSERT_TRUE(platformMakeFolder(temp / "sub"));
  EXPECT_TRUE(platformStatus(temp / "sub/../x", &status));
  EXPECT_TRUE(platformStatus(temp / "./x", &status));
}

TEST(Win32FileSystemTest, ReadOnlyFilesAreRenamedOverAndRemovedAsOnPosix) {
  Win32TempFolder temp;
  ASSERT_TRUE(put(temp / "kept", "old"));
  ASSERT_TRUE(put(temp / "new", "new"));
  ASSERT_TRUE(SetFileAttributesW(systemPath(temp / "kept").c_str(), FILE_ATTRIBUTE_READONLY));
  PlatformFileStatus status;
  ASSERT_TRUE(platformStatus(temp / "kept", &status));
  // Read permission for owner, group and others, with no write bit.
  EXPECT_EQ(0444u, status.mode);
  EXPECT_TRUE(platformRename(temp / "new", temp / "kept"));
  ASSERT_TRUE(platformStatus(temp / "kept", &status));
  EXPECT_EQ(3, status.size);
  // The file now called "kept" is the one written as "new", which never had the attribute, so it
  // is set again for the removal to meet a read-only file.
  ASSERT_TRUE(SetFileAttributesW(systemPath(temp / "kept").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(platformRemoveFile(temp / "kept"));
  EXPECT_FALSE(platformLinkStatus(temp / "kept", &status));
  EXPECT_EQ(ENOENT, errno);
}

TEST(Win32FileSystemTest, PathsPastMaxPathWork) {
  Win32TempFolder temp;
  std::string folder = temp.path();
  // Each round adds 61 characters, 60 equal letters and a '/', until the path has at least 400,
  // well past MAX_PATH (260). A single name stays short, so only the total length is put to the
  // test.
  for (int i = 0; folder.size() < 400; ++i) {
    folder += std::string(60, static_cast<char>('a' + i)) + "/";
    // One level is made per round, inside the folder from the round before; the trailing '/' is
    // cut off for the call.
    ASSERT_TRUE(platformMakeFolder(folder.substr(0, folder.size() - 1)));
  }
  const std::string file = folder + "\xE6\x97\xA5.bin";
  ASSERT_TRUE(put(file, "deep"));
  PlatformFileStatus status;
  ASSERT_TRUE(platformStatus(file, &status));
  EXPECT_EQ(4, status.size);
  int entries = 0;
  EXPECT_TRUE(platformListFolder(folder, [&](const char*, PlatformFileKind kind) {
    EXPECT_EQ(PlatformFileKind::kRegular, kind);
    ++entries;
    return true;
  }));
  // A count of one also shows that "." and ".." are not handed to the callback.
  EXPECT_EQ(1, entries);
  EXPECT_TRUE(platformRemoveFile(file));
}

}  // namespace
