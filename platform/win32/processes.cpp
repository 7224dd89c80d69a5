#include "platform/platform.h"

#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/win32/wide.h"

using platform::win32::innerPath;
using platform::win32::narrow;

namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The drive path of the executable behind an open process handle ("C:/Games/x.exe"), read from
// the handle itself so that it names that process and no later one with the same id.
bool imagePathOf(HANDLE process, std::string* path) {
  for (DWORD size = MAX_PATH; size <= 32768 * 2; size *= 2) {
    std::wstring buffer(size, L'\0');
    DWORD length = size;
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) {
      buffer.resize(length);
      *path = innerPath(buffer);
      return !path->empty();
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  }
  return false;
}

struct CloseRequest {
  DWORD pid;
  bool posted = false;
};

// Asks each visible top-level window of the process to close, as its close button would.
BOOL CALLBACK askToClose(HWND window, LPARAM context) {
  auto* request = reinterpret_cast<CloseRequest*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == request->pid && IsWindowVisible(window) && PostMessageW(window, WM_CLOSE, 0, 0))
    request->posted = true;
  return TRUE;
}

constexpr DWORD kGraceMs = 1000;

}  // namespace

bool platformProcessSnapshot(std::vector<PlatformProcess>* processes) {
  processes->clear();
  Handle snapshot;
  snapshot.h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot.h == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.h, &entry)) return false;
  do {
    PlatformProcess process;
    process.pid = static_cast<int>(entry.th32ProcessID);
    process.name = narrow(entry.szExeFile);  // the file name alone
    if (!process.name.empty()) processes->push_back(std::move(process));
    entry.dwSize = sizeof entry;
  } while (Process32NextW(snapshot.h, &entry));
  return true;
}

bool platformProcessImagePath(int pid, std::string* path) {
  if (pid <= 0) return false;
  // The limited right is granted for other users' processes too, where the full query right
  // is not.
  Handle process;
  process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  return process.h && imagePathOf(process.h, path);
}

bool platformTerminateProcess(int pid, const std::string& imagePath) {
  if (pid <= 0 || static_cast<DWORD>(pid) == GetCurrentProcessId()) return false;
  // The handle pins the process: while it is open the id cannot pass to a newer process, so the
  // path checked on it is the path of the process that is ended.
  Handle process;
  process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                          FALSE, static_cast<DWORD>(pid));
  if (!process.h) return false;
  std::string path;
  if (!imagePathOf(process.h, &path) || path != imagePath) return false;
  if (WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) return false;  // already gone

  // A program with windows gets the chance to close as if the user had closed it; one without
  // (a crash handler, a program that ignores the request) is ended at once or after the grace.
  CloseRequest request{static_cast<DWORD>(pid)};
  EnumWindows(askToClose, reinterpret_cast<LPARAM>(&request));
  if (request.posted && WaitForSingleObject(process.h, kGraceMs) == WAIT_OBJECT_0) return true;
  if (!TerminateProcess(process.h, 0)) return WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0;
  // The end is not immediate; the files it held are free only once it is over.
  WaitForSingleObject(process.h, kGraceMs);
  return true;
}
