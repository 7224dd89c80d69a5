#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

std::map<std::string, ChildMain>& childMains() {
  static std::map<std::string, ChildMain> mains;
  return mains;
}

}  // namespace

std::string programOutput(const std::string& path) {
  std::string text = readTextFile(path);
#ifdef _WIN32
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  text.swap(lines);
#endif
  return text;
}

int runProgram(const std::vector<std::string>& argv, const std::string& dir,
               const std::string& out, const std::string& err) {
  int pid = startProgram(argv, dir, out, err);
  return pid > 0 ? waitProgram(pid) : -1;
}

#ifdef _WIN32

namespace {

constexpr wchar_t kChildFlag[] = L"--zp-child";

std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// blanks or quotes, backslashes doubled only where they come before a quote.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  return out + L"\"";
}

std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The processes this program started, by id: the handle keeps the exit code readable.
struct Started {
  HANDLE process;
  bool killed;
};
std::mutex gMutex;
std::map<int, Started> gStarted;

// An inheritable handle of a file made or emptied for the child's output, or of NUL.
HANDLE outputHandle(const std::string& path, DWORD stdHandle) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (path.empty()) {
    HANDLE own = GetStdHandle(stdHandle);
    HANDLE copy = nullptr;
    if (own && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
      return copy;
    return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
  }
  // Shared, so that the test can read what the child wrote so far and remove it afterwards.
  return CreateFileW(nativePath(path).wstring().c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int start(const std::wstring& application, const std::wstring& commandLine, const std::string& dir,
          const std::string& out, const std::string& err) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE handles[3] = {
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                  OPEN_EXISTING, 0, nullptr),
      outputHandle(out, STD_OUTPUT_HANDLE), outputHandle(err, STD_ERROR_HANDLE)};
  int pid = -1;
  bool ready = true;
  for (HANDLE h : handles) ready = ready && h != INVALID_HANDLE_VALUE && h != nullptr;
  // Only these three handles go to the child: a listening socket or an open file of the test
  // that it inherited would outlive the test's own use of it.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (ready && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                              nullptr, nullptr);
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = handles[0];
    info.StartupInfo.hStdOutput = handles[1];
    info.StartupInfo.hStdError = handles[2];
    info.lpAttributeList = list;
    PROCESS_INFORMATION process{};
    std::wstring line = commandLine;
    std::wstring folder = dir.empty() ? std::wstring() : nativePath(dir).wstring();
    if (CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                       nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &info.StartupInfo, &process)) {
      if (process.hThread) CloseHandle(process.hThread);
      if (!process.hProcess) {
        pid = 0;  // a Linux program under Wine: started, with nothing to follow it by
      } else {
        pid = static_cast<int>(process.dwProcessId);
        std::lock_guard<std::mutex> lock(gMutex);
        gStarted[pid] = {process.hProcess, false};
      }
    }
    DeleteProcThreadAttributeList(list);
  }
  for (HANDLE h : handles) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  return pid;
}

// The child side of startChild: run once Google Test has read its flags, before any test.
class ChildRun : public testing::Environment {
 public:
  ChildRun(ChildMain main, std::vector<std::string> args) : main_(main), args_(std::move(args)) {}
  void SetUp() override {
    int code = main_(args_);
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(code));
  }

 private:
  ChildMain main_;
  std::vector<std::string> args_;
};

}  // namespace

std::string buildProgram(const std::string& name) {
  return utf8Path(std::filesystem::path(ownPath()).parent_path()) + "/" + name + ".exe";
}

int startProgram(const std::vector<std::string>& argv, const std::string& dir,
                 const std::string& out, const std::string& err) {
  if (argv.empty()) return -1;
  std::wstring commandLine;
  for (const std::string& arg : argv) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += quoteArgument(widen(arg));
  }
  // A path is run as it is (a Linux program under Wine has no ".exe"); a bare name is searched.
  std::wstring application;
  if (argv[0].find_first_of("/\\") != std::string::npos) {
    application = widen(argv[0]);
    for (wchar_t& c : application) c = c == L'/' ? L'\\' : c;
  }
  return start(application, commandLine, dir, out, err);
}

int waitProgram(int pid) {
  Started started{};
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gStarted.find(pid);
    if (it == gStarted.end()) return -1;
    started = it->second;
  }
  WaitForSingleObject(started.process, INFINITE);
  DWORD code = 0;
  bool exited = GetExitCodeProcess(started.process, &code);
  CloseHandle(started.process);
  std::lock_guard<std::mutex> lock(gMutex);
  const bool killed = gStarted[pid].killed;
  gStarted.erase(pid);
  return exited && !killed ? static_cast<int>(code) : -1;
}

int waitProgramMeasured(int pid, long* peakKiB) {
  *peakKiB = -1;
  HANDLE process = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gStarted.find(pid);
    if (it == gStarted.end()) return -1;
    process = it->second.process;
  }
  auto sample = [&] {
    PROCESS_MEMORY_COUNTERS counters{};
    if (K32GetProcessMemoryInfo(process, &counters, sizeof counters) &&
        counters.PeakWorkingSetSize > 0)
      *peakKiB = std::max(*peakKiB, static_cast<long>(counters.PeakWorkingSetSize / 1024));
  };
  do {
    sample();
  } while (WaitForSingleObject(process, 5) == WAIT_TIMEOUT);
  sample();
  return waitProgram(pid);
}

void killProgram(int pid) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gStarted.find(pid);
  if (it == gStarted.end()) return;
  it->second.killed = true;
  TerminateProcess(it->second.process, 137);
}

namespace {
BOOL WINAPI swallowControl(DWORD) { return TRUE; }
}  // namespace

// Ctrl-C stands for SIGINT: it goes to the console the program has of its own (started without a
// window, not without a console), which this process joins for the moment. Nothing stands for
// SIGTERM.
bool signalProgram(int pid, int number) {
  if (number != SIGINT) return false;
  static std::mutex console;
  std::lock_guard<std::mutex> lock(console);
  FreeConsole();
  if (!AttachConsole(static_cast<DWORD>(pid))) return false;
  // The event reaches every process of that console, this one too, whose handler takes it. Not
  // the system's "ignore Ctrl-C": the programs started later would inherit that.
  static const bool swallowing = SetConsoleCtrlHandler(swallowControl, TRUE);
  (void)swallowing;
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FreeConsole();
  return sent;
}

bool registerChild(const char* name, ChildMain main) {
  childMains()[name] = main;
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args) return true;
  // This program started as that child: "<program> --zp-child NAME ARGS...".
  if (count >= 3 && std::wstring(args[1]) == kChildFlag && narrow(args[2]) == name) {
    std::vector<std::string> childArgs;
    for (int i = 3; i < count; ++i) childArgs.push_back(narrow(args[i]));
    testing::AddGlobalTestEnvironment(new ChildRun(main, std::move(childArgs)));
  }
  LocalFree(args);
  return true;
}

int startChild(const char* name, const std::vector<std::string>& args, const std::string& dir) {
  if (!childMains().count(name)) return -1;
  const std::wstring self = ownPath();
  std::wstring commandLine = quoteArgument(self) + L" " + kChildFlag + L" " +
                             quoteArgument(widen(name));
  for (const std::string& arg : args) commandLine += L" " + quoteArgument(widen(arg));
  return start(self, commandLine, dir, "", "");
}

#else

std::string buildProgram(const std::string& name) {
  return std::string(ZP_BINARY_DIR) + "/bin/" + name;
}

int startProgram(const std::vector<std::string>& argv, const std::string& dir,
                 const std::string& out, const std::string& err) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!out.empty())
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!err.empty())
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitProgram(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void killProgram(int pid) { kill(pid, SIGKILL); }

int waitProgramMeasured(int pid, long* peakKiB) {
  *peakKiB = -1;  // POSIX learns it from GNU time instead (see peak_memory.h)
  return waitProgram(pid);
}

bool signalProgram(int pid, int number) { return kill(pid, number) == 0; }

bool registerChild(const char* name, ChildMain main) {
  childMains()[name] = main;
  return true;
}

int startChild(const char* name, const std::vector<std::string>& args, const std::string& dir) {
  auto it = childMains().find(name);
  if (it == childMains().end()) return -1;
  ChildMain main = it->second;
  pid_t child = fork();
  if (child == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    _exit(main(args));
  }
  return child;
}

#endif
