#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/win32/wide.h"
#include "tests/platform/win32/temp_folder.h"

using platform::win32::innerPath;
using platform::win32::systemPath;

namespace {

bool isFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = innerPath(path);
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

TEST(Win32FoldersTest, UserFoldersAreTheShellsWithForwardSlashes) {
  const std::string profile = platformUserProfile();
  ASSERT_FALSE(profile.empty());
  EXPECT_EQ(knownFolder(FOLDERID_Profile), profile);
  EXPECT_EQ(std::string::npos, profile.find('\\'));
  EXPECT_NE('/', profile.back());
  // The installation folder lies in the profile's AppData, beside Local and Roaming.
  EXPECT_EQ(profile + "/AppData", platformDataRoot());
  EXPECT_EQ(knownFolder(FOLDERID_LocalAppData), platformDataRoot() + "/Local");

  EXPECT_EQ(knownFolder(FOLDERID_Desktop), platformDesktopFolder());
  EXPECT_EQ(knownFolder(FOLDERID_Programs) + "/Zephane/", platformProgramGroupFolder("Zephane"));
  EXPECT_STREQ(".lnk", platformShortcutSuffix());
}

TEST(Win32FoldersTest, CreatesNestedFoldersWithNamesInAnyScript) {
  Win32TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  struct Case {
    const char* relative;
    bool created;
  };
  const Case cases[] = {
      {"\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", true},   // "é/日本": two levels at once
      {"\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", true},   // already there: no error
      {"\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/", true},  // a trailing '/' names the same folder
      {"one\\two\\three", true},                     // the system's separator inside a name
      {"file.txt/below", false},                     // a file in the way
      {"file.txt", false},                           // a file is no folder
      {"bad\xFF", false},                            // damaged UTF-8 reaches no system call
  };
  ASSERT_TRUE(win32WriteFile(temp / "file.txt", "x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(c.created, platformCreateFolder(temp / c.relative));
  }
  // Each level exists under its own name, as the system spells it in UTF-16.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES,
            GetFileAttributesW((systemPath(temp.path()) + L"\u00e9\\\u65e5\u672c").c_str()));
  EXPECT_TRUE(isFolder(temp / "one/two/three"));
  EXPECT_FALSE(platformCreateFolder(""));
}

TEST(Win32FoldersTest, CreatesFoldersPastTheShortPathLimit) {
  Win32TempFolder temp;
  std::string deep = temp.path();
  while (deep.size() < 400) deep += "abcdefghijklmnopqrstuvwxyz/";
  ASSERT_TRUE(platformCreateFolder(deep));
  EXPECT_TRUE(isFolder(deep));
  EXPECT_TRUE(win32WriteFile(deep + "f", "x"));
  EXPECT_TRUE(platformFileReadable(deep + "f"));
}

TEST(Win32FoldersTest, ReadableMeansAFileThatOpensForReading) {
  Win32TempFolder temp;
  const std::string file = temp / "\xE6\x97\xA5.txt";
  ASSERT_TRUE(win32WriteFile(file, "contents"));
  EXPECT_TRUE(platformFileReadable(file));
  EXPECT_FALSE(platformFileReadable(temp / "missing.txt"));
  EXPECT_FALSE(platformFileReadable(temp.path()));  // a folder

  // Another program writing it, and even deleting it once closed, does not make it unreadable.
  HANDLE writer = CreateFileW(systemPath(file).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  EXPECT_TRUE(platformFileReadable(file));
  CloseHandle(writer);
}

TEST(Win32FoldersTest, FileIdentityChangesWithTheFileAndOnlyThen) {
  Win32TempFolder temp;
  const std::string file = temp / "\xC3\xA9t\xC3\xA9.bin";
  ASSERT_TRUE(win32WriteFile(file, "first contents"));
  const PlatformFileIdentity first = platformFileIdentity(file);
  ASSERT_EQ(14, first.size);
  EXPECT_EQ(first, platformFileIdentity(file));
  EXPECT_NE(0u, first.device);

  // Last write time in nanoseconds since 1970: within a day of now.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const int64_t nowNanos =
      (int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime) - 116444736000000000) *
      100;
  EXPECT_LT(std::llabs(nowNanos - first.modifiedNanos), int64_t(86400) * 1000000000);

  // The same bytes in another file renamed over it: another file.
  ASSERT_TRUE(win32WriteFile(temp / "next.bin", "first contents"));
  ASSERT_TRUE(MoveFileExW(systemPath(temp / "next.bin").c_str(), systemPath(file).c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  const PlatformFileIdentity renamed = platformFileIdentity(file);
  EXPECT_EQ(14, renamed.size);
  EXPECT_NE(first, renamed);
  EXPECT_NE(first.inode, renamed.inode);

  // Rewritten in place with a different size.
  ASSERT_TRUE(win32WriteFile(file, "second"));
  const PlatformFileIdentity rewritten = platformFileIdentity(file);
  EXPECT_EQ(6, rewritten.size);
  EXPECT_NE(renamed, rewritten);

  // No regular file: size -1.
  EXPECT_EQ(-1, platformFileIdentity(temp / "missing").size);
  EXPECT_EQ(-1, platformFileIdentity(temp.path()).size);
  EXPECT_EQ(-1, platformFileIdentity(temp.path().substr(0, temp.path().size() - 1)).size);
}

TEST(Win32FoldersTest, FileIdentityIsNotTakenThroughALink) {
  Win32TempFolder temp;
  ASSERT_TRUE(win32WriteFile(temp / "real.bin", "contents"));
  if (!CreateSymbolicLinkW(systemPath(temp / "link.bin").c_str(),
                           systemPath(temp / "real.bin").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "symbolic links cannot be made here (error " << GetLastError() << ")";
  EXPECT_EQ(8, platformFileIdentity(temp / "real.bin").size);
  EXPECT_EQ(-1, platformFileIdentity(temp / "link.bin").size);
}
