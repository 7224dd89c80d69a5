#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/wide.h"
#include "tests/platform/win32/temp_folder.h"
#include "tests/support/shell_link.h"

using platform::win32::narrow;
using platform::win32::systemPath;
using platform::win32::widen;

namespace {

// A key of the current user's, relative to HKEY_CURRENT_USER; the system's own view of it.
struct UserKey {
  HKEY h = nullptr;
  explicit UserKey(const std::wstring& path) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) !=
        ERROR_SUCCESS)
      h = nullptr;
  }
  ~UserKey() {
    if (h) RegCloseKey(h);
  }
  bool exists() const { return h != nullptr; }
};

// A string value (nullptr: the default value) or "(missing)". Checks that the stored size
// counts the terminating NUL.
std::string readText(const std::wstring& key, const wchar_t* name) {
  UserKey k(key);
  if (!k.exists()) return "(no key)";
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(k.h, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
    return "(missing)";
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (type != REG_SZ ||
      RegQueryValueExW(k.h, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) !=
          ERROR_SUCCESS)
    return "(not a string)";
  if (value.empty() || value.back() != L'\0') return "(no terminating NUL)";
  value.pop_back();
  return narrow(value);
}

// Every value of a key, by name (the registry does not say in which order they were written).
std::vector<std::pair<std::string, std::string>> readValues(const std::wstring& key) {
  std::vector<std::pair<std::string, std::string>> values;
  UserKey k(key);
  for (DWORD i = 0; k.exists(); ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumValueW(k.h, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    values.emplace_back(narrow(std::wstring(name, length)), readText(key, name));
  }
  std::sort(values.begin(), values.end());
  return values;
}

// How many keys lie directly under a key of the user's (0 when it is not there).
DWORD subKeyCount(const std::wstring& path) {
  UserKey k(path);
  DWORD count = 0;
  if (k.exists())
    RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
  return count;
}

void deleteUserTree(const std::wstring& path) { RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str()); }

// Names of this test run's own, so that runs side by side and the user's own keys never meet.
std::string runName(const std::string& base) {
  return base + std::to_string(GetCurrentProcessId());
}

const std::wstring kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

}  // namespace

TEST(Win32DesktopTest, ShortcutHoldsTargetAndWorkingFolderAndIsReplaced) {
  Win32TempFolder temp;
  const std::string link = temp / "\xE9\xBE\x99/game \xC3\xA9.lnk";  // "龙/game é.lnk"
  const std::string target = temp / "install \xE6\x97\xA5/Zephane.exe";
  const std::string folder = temp / "install \xE6\x97\xA5";
  ASSERT_TRUE(platformCreateShortcut(target, link, folder));  // makes the missing folder too
  ShellLink read = readShellLink(link);
  ASSERT_TRUE(read.ok);
  // The shell sees the system's spelling.
  std::string windowsTarget = target, windowsFolder = folder;
  for (std::string* s : {&windowsTarget, &windowsFolder})
    for (char& c : *s)
      if (c == '/') c = '\\';
  EXPECT_EQ(windowsTarget, read.target);
  EXPECT_EQ(windowsFolder, read.workFolder);

  ASSERT_TRUE(platformCreateShortcut(temp / "other/x.exe", link, temp / "other"));
  read = readShellLink(link);
  EXPECT_EQ(narrow(systemPath(temp / "other/x.exe")), read.target);
  EXPECT_EQ(narrow(systemPath(temp / "other")), read.workFolder);

  // Nothing is left beside it.
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((systemPath(temp / "\xE9\xBE\x99") + L"\\*").c_str(), &entry);
  ASSERT_NE(INVALID_HANDLE_VALUE, find);
  std::vector<std::string> names;
  do names.push_back(narrow(entry.cFileName));
  while (FindNextFileW(find, &entry));
  FindClose(find);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".", "..", "game \xC3\xA9.lnk"}), names);

  EXPECT_FALSE(platformCreateShortcut("bad\xFF", temp / "bad.lnk", temp.path()));
  EXPECT_FALSE(platformFileReadable(temp / "bad.lnk"));
}

TEST(Win32DesktopTest, UrlSchemeGetsTheUsersClassKeys) {
  const std::string scheme = runName("zptest");
  const std::wstring base = L"Software\\Classes\\" + widen(scheme);
  deleteUserTree(base);
  ASSERT_TRUE(platformRegisterUrlScheme(scheme, "Zephane \xE6\xB3\xBD",
                                        "C:/Users/u/AppData/Zephane/Z/Z.exe",
                                        "C:/Users/u/AppData/Zephane/Z/Z.exe,1"));
  EXPECT_EQ("Zephane \xE6\xB3\xBD", readText(base, nullptr));
  EXPECT_EQ("C:\\Users\\u\\AppData\\Zephane\\Z\\Z.exe", readText(base, L"URL Protocol"));
  EXPECT_EQ("C:\\Users\\u\\AppData\\Zephane\\Z\\Z.exe,1",
            readText(base + L"\\DefaultIcon", nullptr));
  EXPECT_EQ("\"C:\\Users\\u\\AppData\\Zephane\\Z\\Z.exe\" \"%1\"",
            readText(base + L"\\shell\\open\\command", nullptr));

  // Registered again over a key that lost its icon and holds another verb of the user's: ours
  // are set again, the user's verb stays.
  deleteUserTree(base + L"\\DefaultIcon");
  HKEY edit = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_CURRENT_USER, (base + L"\\shell\\edit\\command").c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &edit, nullptr));
  RegCloseKey(edit);
  ASSERT_TRUE(platformRegisterUrlScheme(scheme, "Z", "D:/Z.exe", "D:/Z.ico"));
  EXPECT_EQ("Z", readText(base, nullptr));
  EXPECT_EQ("D:\\Z.ico", readText(base + L"\\DefaultIcon", nullptr));
  EXPECT_EQ("\"D:\\Z.exe\" \"%1\"", readText(base + L"\\shell\\open\\command", nullptr));
  EXPECT_TRUE(UserKey(base + L"\\shell\\edit\\command").exists());
  deleteUserTree(base);
}

TEST(Win32DesktopTest, UrlSchemeRefusesWhatWouldReachOtherKeysOrCommands) {
  struct Case {
    std::string scheme, program;
  };
  const std::string good = runName("zptest");
  const Case cases[] = {
      {"", "C:/Z.exe"},
      {"..\\" + good, "C:/Z.exe"},     // a path of keys, not a scheme
      {good + "\\shell", "C:/Z.exe"},  // would land in another key
      {"1" + good, "C:/Z.exe"},        // a scheme starts with a letter
      {good + " x", "C:/Z.exe"},       // and has no blanks
      {good, "C:/Z\" \"--evil.exe"},   // a quote would end the program in the command
      {good, ""},
      {good, "C:/bad\xFF.exe"},
  };
  const DWORD classes = subKeyCount(L"Software\\Classes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.program);
    EXPECT_FALSE(platformRegisterUrlScheme(c.scheme, "Z", c.program, "C:/Z.ico"));
    EXPECT_EQ(classes, subKeyCount(L"Software\\Classes"));  // no key made, not even a part
  }
}

TEST(Win32DesktopTest, UninstallRecordIsRebuiltFromNothing) {
  const std::string key = runName("Zephane Test ");
  const std::wstring path = kUninstall + L"\\" + widen(key);
  deleteUserTree(path);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"DisplayIcon", "C:/Users/u/AppData/Zephane/Z/Game.exe"},
      {"Publisher", "A/B \xE6\xB3\xBD"},  // a text, not a path: its '/' stays
      {"DisplayName", "Zephane"},
      {"DisplayVersion", "1.0.1"},
      {"InstallLocation", "C:/Users/u/AppData/Zephane/Z/"},
      {"InstallSource", "C:/Users/u/AppData/Zephane/Z/"},
      {"UninstallString", "C:/Users/u/AppData/Zephane/Z/Uninstall.exe"},
  };
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"DisplayIcon", "C:\\Users\\u\\AppData\\Zephane\\Z\\Game.exe"},
      {"DisplayName", "Zephane"},
      {"DisplayVersion", "1.0.1"},
      {"InstallLocation", "C:\\Users\\u\\AppData\\Zephane\\Z\\"},
      {"InstallSource", "C:\\Users\\u\\AppData\\Zephane\\Z\\"},
      {"Publisher", "A/B \xE6\xB3\xBD"},
      {"UninstallString", "C:\\Users\\u\\AppData\\Zephane\\Z\\Uninstall.exe"},
  };  // by name
  ASSERT_TRUE(platformWriteUninstallRecord(key, values));
  EXPECT_EQ(stored, readValues(path));

  // A value and a sub-key added by hand are gone after the next run.
  HKEY record = nullptr, sub = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &record));
  const std::wstring extra = L"by hand";
  RegSetValueExW(record, L"NoModify", 0, REG_SZ, reinterpret_cast<const BYTE*>(extra.c_str()),
                 static_cast<DWORD>((extra.size() + 1) * sizeof(wchar_t)));
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(record, L"Extra", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &sub, nullptr));
  RegCloseKey(sub);
  RegCloseKey(record);
  ASSERT_EQ(8u, readValues(path).size());
  ASSERT_TRUE(platformWriteUninstallRecord(key, values));
  EXPECT_EQ(stored, readValues(path));
  EXPECT_FALSE(UserKey(path + L"\\Extra").exists());

  // A damaged text writes nothing: the record from before stays whole.
  auto damaged = values;
  damaged.back().second = "C:/bad\xFF.exe";
  EXPECT_FALSE(platformWriteUninstallRecord(key, damaged));
  EXPECT_EQ(stored, readValues(path));
  deleteUserTree(path);
}

TEST(Win32DesktopTest, UninstallRecordKeyNamesOneRecord) {
  const std::string good = runName("Zephane Test ");
  const DWORD records = subKeyCount(kUninstall);
  for (const std::string& key :
       {std::string(""), std::string("."), std::string(".."), "..\\" + good, good + "\\sub",
        good + "/sub", "\x01" + good, "bad\xFF" + good}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(platformWriteUninstallRecord(key, {{"DisplayName", "x"}}));
    EXPECT_EQ(records, subKeyCount(kUninstall));
  }
}
