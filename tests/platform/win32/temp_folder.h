// A fresh folder under the user's temporary folder for one test of the Windows platform layer,
// removed with everything in it when the test ends. path() uses '/' and ends with it, as paths
// inside the program do.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/win32/wide.h"

class Win32TempFolder {
 public:
  Win32TempFolder() {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring base(temp, n);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring candidate = base + L"zpw32-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(counter++);
      if (CreateDirectoryW(candidate.c_str(), nullptr)) {
        path_ = platform::win32::innerPath(candidate) + "/";
        return;
      }
    }
  }
  ~Win32TempFolder() {
    if (path_.empty()) return;
    // Prefixed, so that entries deeper than the short-path limit go too.
    std::wstring root = platform::win32::systemPath(path_.substr(0, path_.size() - 1));
    if (root.rfind(L"\\\\?\\", 0) != 0) root.insert(0, L"\\\\?\\");
    removeTree(root);
  }
  Win32TempFolder(const Win32TempFolder&) = delete;
  Win32TempFolder& operator=(const Win32TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + relative; }

 private:
  static void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring child = folder + L"\\" + name;
        const bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                              !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        if (isFolder) {
          removeTree(child);
        } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(child.c_str());  // a link to a folder: the link, not what it leads to
        } else {
          SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(child.c_str());
        }
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
  }

  std::string path_;
};

// Whole contents into a file (UTF-8 path with '/'), replacing it; false when it cannot be written.
inline bool win32WriteFile(const std::string& path, const std::string& contents) {
  HANDLE file = CreateFileW(platform::win32::systemPath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
      written == contents.size();
  return CloseHandle(file) && ok;
}
