#include "app/process.h"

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
  for (const PlatformProcess& p : processes) terminateIfImagePath(p.pid, gameExe, crashHandlerExe);
}
