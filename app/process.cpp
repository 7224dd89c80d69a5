#include "app/process.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "platform/platform.h"

namespace {

// Letter case is folded for ASCII only: the names compared here are Latin executable names or
// CJK ones, which have no case.
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The kernel names a process's executable by its real path, links resolved, while the
// installation folder may be reached through one (a home or data folder linked to another disk).
// Only the folders are resolved: a link in the file's own place may lead to a shared program.
// The text goes through char8_t: the standard library reads a std::string in the system's narrow
// code page, which on Windows is not UTF-8.
std::string realFolderPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  const std::string folder = path.substr(0, slash);
  std::error_code error;
  const std::filesystem::path real =
      std::filesystem::canonical(std::u8string(folder.begin(), folder.end()), error);
  if (error) return path;
  const std::u8string text = real.generic_u8string();
  std::string resolved(text.begin(), text.end());
  if (!resolved.empty() && resolved.back() == '/') resolved.pop_back();  // the root: "/", "C:/"
  return resolved + path.substr(slash);
}

}  // namespace

int countProcesses(const std::string& fileName) {
  std::vector<PlatformProcess> processes;
  if (!platformProcessSnapshot(&processes)) return 0;
  const std::string wanted = lowerAscii(fileName);
  int count = 0;
  for (const PlatformProcess& p : processes)
    if (lowerAscii(p.name) == wanted) ++count;
  return count;
}

bool terminateIfImagePath(int pid, const std::string& pathA, const std::string& pathB) {
  std::string path;
  if (!platformProcessImagePath(pid, &path)) return false;
  if (path == pathA || path == pathB) platformTerminateProcess(pid, path);
  return true;
}

void stopInstalledProcesses() {
  std::vector<PlatformProcess> processes;
  if (!platformProcessSnapshot(&processes)) return;
  const std::string game = realFolderPath(gameExe), crashHandler = realFolderPath(crashHandlerExe);
  for (const PlatformProcess& p : processes) terminateIfImagePath(p.pid, game, crashHandler);
}
