#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/wide.h"
#include "tests/support/child_window.h"

using platform::win32::innerPath;
using platform::win32::systemPath;

namespace {

constexpr UINT kClosedPolitely = 7;
constexpr UINT kNoWindow = 4;
constexpr UINT kOutlived = 3;

LRESULT CALLBACK childWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) ExitProcess(kClosedPolitely);
  return DefWindowProcW(window, message, w, l);
}

[[noreturn]] void runWindowChild() {
  runChildWindow(L"ZpProcessesTestChild", childWindowProc, 60000, kNoWindow, kOutlived);
}

// A copy of this program started with one of these arguments is a child for the tests below: it
// waits to be ended, with or without a window, and never runs the tests. It ends by itself after
// a minute, so a failed test leaves nothing behind for long.
const bool kIsChild = [] {
  const wchar_t* commandLine = GetCommandLineW();
  if (wcsstr(commandLine, L" --sleeping-child")) {
    Sleep(60000);
    ExitProcess(kOutlived);
  }
  if (wcsstr(commandLine, L" --window-child")) runWindowChild();
  return false;
}();

std::wstring ownPath() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return buffer;
}

// A copy of this program beside it (where the libraries it needs are found), under a name in
// another script, started as a child.
class Child {
 public:
  explicit Child(const wchar_t* mode) {
    const std::wstring self = ownPath();
    path_ = self.substr(0, self.rfind(L'\\') + 1) + L"zp-\u5b50-" +
            std::to_wstring(GetCurrentProcessId()) + L".exe";
    if (!CopyFileW(self.c_str(), path_.c_str(), FALSE)) return;
    std::wstring commandLine = L"\"" + path_ + L"\" " + mode;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (CreateProcessW(path_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &info_))
      CloseHandle(info_.hThread);
  }
  ~Child() {
    if (info_.hProcess) {
      TerminateProcess(info_.hProcess, 1);
      WaitForSingleObject(info_.hProcess, 5000);
      CloseHandle(info_.hProcess);
    }
    DeleteFileW(path_.c_str());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return info_.hProcess != nullptr; }
  int pid() const { return static_cast<int>(info_.dwProcessId); }
  std::string path() const { return innerPath(path_); }
  bool running() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  // Its exit code once it has ended within ms, else STILL_ACTIVE.
  DWORD exitCode(DWORD ms) const {
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(info_.hProcess, ms) == WAIT_OBJECT_0)
      GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  std::wstring path_;
  PROCESS_INFORMATION info_{};
};

struct WindowSearch {
  DWORD pid;
  bool found = false;
};

BOOL CALLBACK findVisibleWindow(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search->pid && IsWindowVisible(window)) search->found = true;
  return TRUE;
}

bool hasVisibleWindow(int pid) {
  WindowSearch search{static_cast<DWORD>(pid)};
  EnumWindows(findVisibleWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

TEST(Win32ProcessesTest, SnapshotHoldsThisProgramByItsFileName) {
  std::vector<PlatformProcess> processes;
  ASSERT_TRUE(platformProcessSnapshot(&processes));
  const std::string self = innerPath(ownPath());
  const std::string fileName = self.substr(self.rfind('/') + 1);
  int found = 0;
  for (const PlatformProcess& p : processes)
    if (p.pid == static_cast<int>(GetCurrentProcessId())) {
      ++found;
      EXPECT_EQ(fileName, p.name);
    }
  EXPECT_EQ(1, found);
  EXPECT_GT(processes.size(), 1u);
}

TEST(Win32ProcessesTest, ImagePathIsTheExecutablesDrivePath) {
  std::string path;
  ASSERT_TRUE(platformProcessImagePath(static_cast<int>(GetCurrentProcessId()), &path));
  EXPECT_EQ(innerPath(ownPath()), path);
  EXPECT_EQ(platformExecutablePath(), path);
  EXPECT_EQ(path.substr(0, path.rfind('/') + 1), platformExecutableFolder());
  EXPECT_STREQ(".exe", platformExecutableSuffix());

  for (int pid : {0, -1}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(platformProcessImagePath(pid, &path));
  }
}

TEST(Win32ProcessesTest, EndsAChildOnlyAtItsExactPath) {
  Child child(L"--sleeping-child");
  ASSERT_TRUE(child.started());
  std::string path;
  ASSERT_TRUE(platformProcessImagePath(child.pid(), &path));
  ASSERT_EQ(child.path(), path);  // the name in another script survives the trip

  std::string upper = path;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string backslashed = path;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  const std::vector<std::string> wrongPaths = {"", upper, backslashed, innerPath(ownPath()),
                                               path.substr(0, path.size() - 4)};
  for (const std::string& wrong : wrongPaths) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(platformTerminateProcess(child.pid(), wrong));
    EXPECT_TRUE(child.running());
  }

  // Without a window there is no one to ask: it is ended at once, not after a grace period.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(platformTerminateProcess(child.pid(), path));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(0u, child.exitCode(0));  // already over when the call returns

  EXPECT_FALSE(platformTerminateProcess(child.pid(), path));  // nothing left to end
}

TEST(Win32ProcessesTest, AChildWithAWindowIsAskedToCloseFirst) {
  Child child(L"--window-child");
  ASSERT_TRUE(child.started());
  for (int waited = 0; waited < 10000 && child.running() && !hasVisibleWindow(child.pid());
       waited += 20)
    Sleep(20);
  if (child.exitCode(0) == kNoWindow) GTEST_SKIP() << "no display to show a window on";
  ASSERT_TRUE(hasVisibleWindow(child.pid()));
  EXPECT_TRUE(platformTerminateProcess(child.pid(), child.path()));
  EXPECT_EQ(kClosedPolitely, child.exitCode(0));
}

TEST(Win32ProcessesTest, NeverEndsThisProcess) {
  EXPECT_FALSE(
      platformTerminateProcess(static_cast<int>(GetCurrentProcessId()), innerPath(ownPath())));
  EXPECT_FALSE(platformTerminateProcess(0, ""));
}
