// The user's desktop as the launcher's installation step leaves it, read back for its tests.
//
// Linux: every folder the step writes follows $HOME and $XDG_*, so a TempHome holds all of it and
// nothing here is needed: the helpers answer empty and the guard does nothing.
// Windows: the shell's folders (desktop, program menu, profile) and the user's registry follow
// no environment variable, so the tests use the real ones of the (fresh) Wine prefix. A
// DesktopTrail takes the lock that the test programs running side by side share for them, and
// removes what the step writes there before the test and after it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "tests/support/shell_link.h"
#include "tests/support/tempdir.h"

#ifdef _WIN32
#include <windows.h>

#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "platform/win32/wide.h"
#endif

// The user's folders as the shell numbers them (the desktop directory, the start menu's
// Programs, the profile), in UTF-8 with '/' and no trailing '/'. Empty on Linux.
struct ShellFolders {
  std::string desktop, programs, profile;
};

// A path as Windows shows it: '\' between its parts.
inline std::string windowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

#ifdef _WIN32

inline std::string shellFolder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  std::string folder = platform::win32::innerPath(path);
  while (folder.size() > 3 && folder.back() == '/') folder.pop_back();
  return folder;
}

inline ShellFolders shellFolders() {
  return {shellFolder(CSIDL_DESKTOPDIRECTORY), shellFolder(CSIDL_STARTMENU) + "/Programs",
          shellFolder(CSIDL_PROFILE)};
}

// Keys of the current user's, named relative to HKEY_CURRENT_USER ("Software\\Classes\\x").
class UserKey {
 public:
  explicit UserKey(const std::string& path, REGSAM access = KEY_READ) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, platform::win32::widen(path).c_str(), 0,
                      access | KEY_WOW64_64KEY, &h_) != ERROR_SUCCESS)
      h_ = nullptr;
  }
  ~UserKey() {
    if (h_) RegCloseKey(h_);
  }
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  bool exists() const { return h_ != nullptr; }
  HKEY handle() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

inline bool userKeyExists(const std::string& path) { return UserKey(path).exists(); }

// A string value ("" names the default value) as it is stored, or what stands in its way:
// "(no key)", "(missing)", "(not a string)", "(no terminating NUL)".
inline std::string readUserText(const std::string& key, const std::string& name) {
  UserKey k(key);
  if (!k.exists()) return "(no key)";
  const std::wstring wideName = platform::win32::widen(name);
  const wchar_t* valueName = name.empty() ? nullptr : wideName.c_str();
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(k.handle(), valueName, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
    return "(missing)";
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (type != REG_SZ ||
      RegQueryValueExW(k.handle(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                       &bytes) != ERROR_SUCCESS)
    return "(not a string)";
  if (value.empty() || value.back() != L'\0') return "(no terminating NUL)";
  value.pop_back();
  return platform::win32::narrow(value);
}

// Every value of a key with its text, by name (the registry keeps no order of writing).
inline std::vector<std::pair<std::string, std::string>> readUserValues(const std::string& key) {
  std::vector<std::pair<std::string, std::string>> values;
  UserKey k(key);
  for (DWORD i = 0; k.exists(); ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumValueW(k.handle(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    const std::string text = platform::win32::narrow(std::wstring(name, length));
    values.emplace_back(text, readUserText(key, text));
  }
  std::sort(values.begin(), values.end());
  return values;
}

// Writes a string value ("" names the default value), making the key when it is missing.
inline bool writeUserText(const std::string& key, const std::string& name,
                          const std::string& value) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, platform::win32::widen(key).c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  const std::wstring wideName = platform::win32::widen(name);
  const std::wstring wideValue = platform::win32::widen(value);
  const bool ok =
      RegSetValueExW(k, name.empty() ? nullptr : wideName.c_str(), 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(wideValue.c_str()),
                     static_cast<DWORD>((wideValue.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}

inline void deleteUserKey(const std::string& key) {
  RegDeleteTreeW(HKEY_CURRENT_USER, platform::win32::widen(key).c_str());
}

// A key of the user's, holding one value, that the user may only read while this lives: its
// access list grants reading and nothing else. Its own handle keeps the right to give the list
// back, so that the key can go afterwards.
class ReadOnlyUserKey {
 public:
  ReadOnlyUserKey(const std::string& path, const std::string& name, const std::string& value)
      : path_(path) {
    if (!writeUserText(path, name, value)) return;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, platform::win32::widen(path).c_str(), 0,
                      KEY_ALL_ACCESS | KEY_WOW64_64KEY, &h_) != ERROR_SUCCESS) {
      h_ = nullptr;
      return;
    }
    made_ = setAccess(L"D:P(A;;KR;;;WD)");  // protected: nothing inherited, everyone may read
  }
  ~ReadOnlyUserKey() {
    if (!h_) return;
    if (made_) setAccess(L"D:(A;;KA;;;WD)");
    RegCloseKey(h_);
    deleteUserKey(path_);
  }
  ReadOnlyUserKey(const ReadOnlyUserKey&) = delete;
  ReadOnlyUserKey& operator=(const ReadOnlyUserKey&) = delete;

  // Whether the system holds to the list: the key may no longer be opened to be written or
  // removed. (Wine refuses the first and still grants the second.)
  bool enforced() const {
    return made_ && !UserKey(path_, KEY_SET_VALUE).exists() && !UserKey(path_, DELETE).exists();
  }

 private:
  bool setAccess(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
      return false;
    const bool ok = RegSetKeySecurity(h_, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
    LocalFree(descriptor);
    return ok;
  }

  std::string path_;
  HKEY h_ = nullptr;
  bool made_ = false;
};

// One holder at a time of the user's real desktop among the test programs of this Wine prefix.
class DesktopLock {
 public:
  DesktopLock() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\ZpAppTestsUserDesktop")) {
    // A holder that died gives the lock up: the wait then says "abandoned", and it is ours.
    if (mutex_) held_ = WaitForSingleObject(mutex_, 120000) != WAIT_TIMEOUT;
  }
  ~DesktopLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  DesktopLock(const DesktopLock&) = delete;
  DesktopLock& operator=(const DesktopLock&) = delete;

 private:
  HANDLE mutex_;
  bool held_ = false;
};

#else

inline ShellFolders shellFolders() { return {}; }
inline bool userKeyExists(const std::string&) { return false; }
inline std::string readUserText(const std::string&, const std::string&) { return {}; }
inline std::vector<std::pair<std::string, std::string>> readUserValues(const std::string&) {
  return {};
}
inline bool writeUserText(const std::string&, const std::string&, const std::string&) {
  return false;
}
inline void deleteUserKey(const std::string&) {}
class ReadOnlyUserKey {
 public:
  ReadOnlyUserKey(const std::string&, const std::string&, const std::string&) {}
  bool enforced() const { return false; }
};
class DesktopLock {
 public:
  ~DesktopLock() {}  // held for its scope, as on Windows
};

#endif

// Where the installation step of the edition in app_state.h writes on Windows (the paths use
// '/'; the keys are relative to HKEY_CURRENT_USER).
struct DesktopPlaces {
  std::string editorLink, gameLink, menuLink, menuFolder, schemeKey, recordKey;
};

inline DesktopPlaces desktopPlaces() {
  const ShellFolders shell = shellFolders();
  return {shell.desktop + "/" + displayName + ".lnk",
          shell.desktop + "/" + shortName + ".lnk",
          shell.programs + "/Zephane/" + shortName + ".lnk",
          shell.programs + "/Zephane",
          "Software\\Classes\\" + protocolScheme,
          "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + appLaunchName};
}

// Windows: for the life of the object, the user's desktop is this test's, and it starts and ends
// without what the installation step of the edition in app_state.h writes (the three shortcuts,
// the program group once empty, the URL scheme's keys, the uninstall record, the installation
// folder when the test made it). Shortcuts that were there before are put aside and back: the
// desktop need not lie in the prefix (Wine links it to the Linux user's own folder). Made once
// the edition's names are set. Linux: nothing to do.
class DesktopTrail {
 public:
  DesktopTrail() {
#ifdef _WIN32
    places_ = desktopPlaces();
    std::error_code ec;
    installMade_ = !std::filesystem::exists(nativePath(installDir), ec);
    for (const std::string* link : links()) {
      const std::string aside = *link + ".zptest-" + std::to_string(GetCurrentProcessId());
      std::error_code moved;
      std::filesystem::rename(nativePath(*link), nativePath(aside), moved);
      if (!moved) kept_.emplace_back(aside, *link);
    }
    clear();
#endif
  }
  ~DesktopTrail() {
#ifdef _WIN32
    clear();
    std::error_code ec;
    for (const auto& [aside, link] : kept_)
      std::filesystem::rename(nativePath(aside), nativePath(link), ec);
    if (installMade_) std::filesystem::remove_all(nativePath(installDir), ec);
    std::filesystem::remove(nativePath(installDir).parent_path().parent_path(), ec);  // if empty
#endif
  }
  DesktopTrail(const DesktopTrail&) = delete;
  DesktopTrail& operator=(const DesktopTrail&) = delete;

 private:
#ifdef _WIN32
  std::vector<const std::string*> links() const {
    return {&places_.editorLink, &places_.gameLink, &places_.menuLink};
  }
  void clear() {
    std::error_code ec;
    for (const std::string* link : links()) std::filesystem::remove(nativePath(*link), ec);
    std::filesystem::remove(nativePath(places_.menuFolder), ec);  // only when empty
    deleteUserKey(places_.schemeKey);
    deleteUserKey(places_.recordKey);
  }

  DesktopPlaces places_;
  bool installMade_ = false;
  std::vector<std::pair<std::string, std::string>> kept_;  // put aside, and where it was
#endif
  DesktopLock lock_;
};
