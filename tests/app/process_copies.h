// Real processes with chosen executable names for the launcher's process tests, each killed
// (and reaped) when its handle goes, and dying with the test process if that ends first.
//
// Linux: a copy of the system's "sleep" program placed at a chosen path and started from there,
// so /proc shows that path as its executable.
// Windows: a copy of this test program placed at the path and started from there with
// CreateProcessW, which the system then lists under that name and path; the copy sleeps instead
// of running the tests (kProcessCopyRuns below). It finds the libraries it needs beside the
// original through PATH, belongs to a job that ends it with the test, and its file is removed
// once it is over.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/tempdir.h"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <vector>

#include "platform/win32/wide.h"
#include "tests/support/child_window.h"
#else
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32

// How a copy of this program knows it is one: "<copy> --zp-process-copy sleep|window".
inline constexpr wchar_t kProcessCopyFlag[] = L" --zp-process-copy ";
inline constexpr UINT kProcessCopyOutlived = 3;
inline constexpr UINT kProcessCopyNoWindow = 4;

// A copy with a window ignores the request to close it: it shows a window whose WM_CLOSE does
// nothing, so that only a forced end stops it.
inline LRESULT CALLBACK processCopyWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) return 0;
  return DefWindowProcW(window, message, w, l);
}

[[noreturn]] inline void runProcessCopy(bool withWindow) {
  if (withWindow)
    runChildWindow(L"ZpAppProcessCopy", processCopyWindowProc, 120000, kProcessCopyNoWindow,
                   kProcessCopyOutlived);
  Sleep(120000);
  ExitProcess(kProcessCopyOutlived);
}

// Runs before any test: a copy sleeps (as long as the Linux copies of sleep do) and never
// reaches the tests.
inline const bool kProcessCopyRuns = [] {
  const wchar_t* flag = wcsstr(GetCommandLineW(), kProcessCopyFlag);
  if (flag) runProcessCopy(wcscmp(flag + wcslen(kProcessCopyFlag), L"window") == 0);
  return false;
}();

inline std::wstring ownProgramPath() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return buffer;
}

// The job every copy belongs to: closed with the test process, it ends what is left in it.
inline HANDLE processCopyJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (j) SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return j;
  }();
  return job;
}

// This process's environment with its own folder first on PATH, where the copies find the
// libraries that lie beside the original.
inline std::vector<wchar_t> processCopyEnvironment() {
  const std::wstring self = ownProgramPath();
  const std::wstring folder = self.substr(0, self.rfind(L'\\'));
  std::vector<wchar_t> block;
  bool pathSeen = false;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry && *entry; entry += wcslen(entry) + 1) {
    std::wstring text = entry;
    if (_wcsnicmp(entry, L"PATH=", 5) == 0) {
      text.insert(5, folder + L";");
      pathSeen = true;
    }
    block.insert(block.end(), text.begin(), text.end());
    block.push_back(L'\0');
  }
  if (strings) FreeEnvironmentStringsW(strings);
  if (!pathSeen) {
    const std::wstring text = L"PATH=" + folder;
    block.insert(block.end(), text.begin(), text.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

#endif

class ProcessCopy {
 public:
  // Starts a copy at path (folders made on the way). ignoreTerm: the copy ignores the polite
  // termination request, so only a forced end stops it (Windows: it shows a window that will not
  // close, and noDisplay() tells when there is no display to show one on).
  explicit ProcessCopy(const std::string& path, bool ignoreTerm = false) : path_(path) {
    namespace fs = std::filesystem;
    std::error_code ec;
#ifdef _WIN32
    const fs::path file = nativePath(path);
    fs::create_directories(file.parent_path(), ec);
    fs::copy_file(ownProgramPath(), file, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    copied_ = true;
    const std::wstring program = file.wstring();
    std::wstring commandLine =
        L"\"" + program + L"\"" + kProcessCopyFlag + (ignoreTerm ? L"window" : L"sleep");
    std::vector<wchar_t> environment = processCopyEnvironment();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Held until it is in the job, so that not even its first instruction runs outside it.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                        &startup, &info))
      return;
    AssignProcessToJobObject(processCopyJob(), info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = static_cast<int>(info.dwProcessId);
    if (ignoreTerm) {
      // Ready once its window shows; a copy that found no display has ended by then.
      for (int i = 0; i < 1000 && !hasVisibleWindow(); ++i) {
        if (WaitForSingleObject(process_, 10) == WAIT_OBJECT_0) {
          DWORD code = 0;
          GetExitCodeProcess(process_, &code);
          noDisplay_ = code == kProcessCopyNoWindow;
          reaped_ = true;
          pid_ = -1;
          break;
        }
      }
    }
#else
    fs::create_directories(fs::path(path).parent_path(), ec);
    fs::copy_file(sleepProgram(), path, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    chmod(path.c_str(), 0755);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      if (ignoreTerm) signal(SIGTERM, SIG_IGN);  // kept across exec
      char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("120"), nullptr};
      execv(path.c_str(), argv);
      _exit(127);
    }
    pid_ = pid;
    // Ready once the kernel shows the copy as the process's executable.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      char buffer[4096];
      ssize_t n =
          readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buffer, sizeof buffer);
      if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == path) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#endif
  }
  ~ProcessCopy() {
#ifdef _WIN32
    if (process_) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, 5000);
      CloseHandle(process_);
    }
    // The file of a program that has ended can go; it may lie in the user's real folders.
    if (copied_) DeleteFileW(nativePath(path_).wstring().c_str());
#else
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
#endif
  }
  ProcessCopy(const ProcessCopy&) = delete;
  ProcessCopy& operator=(const ProcessCopy&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Windows: the copy that was to ignore the polite request found no display for its window.
  bool noDisplay() const { return noDisplay_; }

  // True when the copy has ended within the wait (then reaped).
  bool endedWithin(std::chrono::milliseconds wait) {
    if (reaped_) return true;
#ifdef _WIN32
    if (!process_) return false;
    if (WaitForSingleObject(process_, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0)
      return false;
    return reaped_ = true;
#else
    auto until = std::chrono::steady_clock::now() + wait;
    do {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return reaped_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
#endif
  }

 private:
#ifdef _WIN32
  struct WindowSearch {
    DWORD pid;
    bool found = false;
  };
  static BOOL CALLBACK findVisibleWindow(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->pid && IsWindowVisible(window)) search->found = true;
    return TRUE;
  }
  bool hasVisibleWindow() const {
    WindowSearch search{static_cast<DWORD>(pid_)};
    EnumWindows(findVisibleWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  HANDLE process_ = nullptr;
  bool copied_ = false;
#else
  static std::string sleepProgram() {
    for (const char* p : {"/usr/bin/sleep", "/bin/sleep"})
      if (access(p, X_OK) == 0) return p;
    return "/bin/sleep";
  }
#endif

  std::string path_;
  int pid_ = -1;
  bool reaped_ = false;
  bool noDisplay_ = false;
};

// This test program's own executable (Linux: as the kernel names it) and process id.
inline std::string ownExecutablePath() {
#ifdef _WIN32
  return platform::win32::innerPath(ownProgramPath());
#else
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
#endif
}

inline int ownProcessId() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

// A link at link to the folder target; false when none can be made. Windows: a symbolic link
// to a folder, which needs a right not every user has, and which Wine accepts without making.
inline bool makeFolderLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  const std::wstring wideLink = platform::win32::systemPath(link);
  if (!CreateSymbolicLinkW(
          wideLink.c_str(), platform::win32::systemPath(target).c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return false;
  const DWORD attributes = GetFileAttributesW(wideLink.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  return symlink(target.c_str(), link.c_str()) == 0;
#endif
}
