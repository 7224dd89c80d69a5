#include "platform/platform.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/wide.h"

using platform::win32::innerPath;
using platform::win32::systemPath;

namespace {

// A folder of the user's as the shell has it now (moved or redirected ones included), without a
// trailing '/'; empty when the shell does not know it.
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path)
    folder = innerPath(path);
  CoTaskMemFree(path);
  while (folder.size() > 3 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool isFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Where the folders a path names begin: past "C:/", or past "//server/share/", which cannot be
// created.
size_t firstCreatable(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.size() > 2 && path[2] == '/' ? 3 : 2;
  if (path.rfind("//", 0) == 0) {
    size_t server = path.find('/', 2);
    if (server == std::string::npos) return path.size();
    size_t share = path.find('/', server + 1);
    return share == std::string::npos ? path.size() : share + 1;
  }
  return path[0] == '/' ? 1 : 0;
}

constexpr int64_t kUnixEpochIn100ns = 116444736000000000;  // 1601-01-01 to 1970-01-01

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::string platformUserProfile() { return knownFolder(FOLDERID_Profile); }

// The installation lies in the profile's AppData itself, beside its Local and Roaming folders
// rather than in one of them.
std::string platformDataRoot() {
  const std::string profile = platformUserProfile();
  return profile.empty() ? std::string() : profile + "/AppData";
}

std::string platformDesktopFolder() { return knownFolder(FOLDERID_Desktop); }

std::string platformProgramGroupFolder(const std::string& group) {
  return knownFolder(FOLDERID_Programs) + "/" + group + "/";
}

const char* platformShortcutSuffix() { return ".lnk"; }

bool platformCreateFolder(const std::string& folder) {
  std::string path = folder;
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  for (size_t end = path.find('/', firstCreatable(path));; end = path.find('/', end + 1)) {
    const std::string partial = path.substr(0, end);
    const std::wstring wide = systemPath(partial);
    if (wide.empty()) return false;
    // Parents that are there are not created again: some (a drive's protected folders) answer
    // "access denied" rather than "already exists".
    if (!isFolder(wide) && !CreateDirectoryW(wide.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
    if (end == std::string::npos) break;
  }
  return isFolder(systemPath(path));
}

bool platformFileReadable(const std::string& path) {
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return false;
  // Sharing everything: a file another program has open (even to delete it) is still readable.
  Handle file;
  file.h = CreateFileW(wide.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file.h != INVALID_HANDLE_VALUE;
}

PlatformFileIdentity platformFileIdentity(const std::string& path) {
  PlatformFileIdentity id;
  const std::wstring wide = systemPath(path);
  if (wide.empty()) return id;
  // The entry itself, not what a link or junction there leads to; folders need backup semantics
  // to be opened at all, and are then refused below.
  Handle file;
  file.h = CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file.h == INVALID_HANDLE_VALUE || GetFileType(file.h) != FILE_TYPE_DISK) return id;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.h, &info)) return id;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  const int64_t written = int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                  info.ftLastWriteTime.dwLowDateTime);
  id.modifiedNanos = (written - kUnixEpochIn100ns) * 100;
  return id;
}

// Nothing to do here: each file is flushed by its writer before it is renamed into place, and
// NTFS journals the renames themselves, so the entries survive a crash once the call returned.
bool platformSyncFolders(const std::vector<std::string>&) { return true; }
