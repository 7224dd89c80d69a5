#include "platform/platform.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool readLink(const std::string& link, std::string* target) {
  std::string buffer(4096, '\0');
  ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return false;
  buffer.resize(static_cast<size_t>(n));
  // An executable replaced or removed while it runs keeps its old path with this mark.
  const std::string deleted = " (deleted)";
  if (buffer.size() > deleted.size() &&
      buffer.compare(buffer.size() - deleted.size(), deleted.size(), deleted) == 0)
    buffer.resize(buffer.size() - deleted.size());
  *target = buffer;
  return true;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name of a process whose executable link cannot be read (another user's, without the
// rights): the first field of its command line. Never "comm", which is cut at 15 bytes.
std::string nameFromCommandLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return baseName(first);
}

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// A process that has ended but is not yet reaped by its parent still answers signals; it counts
// as gone.
bool processGone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  char state = line[paren + 2];
  return state == 'Z' || state == 'X';
}

int pidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

}  // namespace

bool platformProcessSnapshot(std::vector<PlatformProcess>* processes) {
  processes->clear();
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    if (!isNumber(entry->d_name)) continue;
    int pid = atoi(entry->d_name);
    PlatformProcess process;
    process.pid = pid;
    std::string path;
    process.name = readLink("/proc/" + std::to_string(pid) + "/exe", &path)
                       ? baseName(path)
                       : nameFromCommandLine(pid);
    if (!process.name.empty()) processes->push_back(std::move(process));
  }
  closedir(dir);
  return true;
}

bool platformProcessImagePath(int pid, std::string* path) {
  if (pid <= 0) return false;
  return readLink("/proc/" + std::to_string(pid) + "/exe", path);
}

bool platformTerminateProcess(int pid, const std::string& imagePath) {
  if (pid <= 0 || pid == getpid()) return false;
  // The handle pins the process: once it is open, the id cannot pass to a newer process between
  // the path check and the signal.
  // Kernels without process handles get plain signals by id.
  int fd = pidfdOpen(pid);
  if (fd < 0 && errno != ENOSYS) return false;
  auto signal = [&](int sig) { return fd >= 0 ? pidfdSignal(fd, sig) : kill(pid, sig); };
  std::string path;
  bool ok = platformProcessImagePath(pid, &path) && path == imagePath && signal(SIGTERM) == 0;
  if (ok) {
    for (int waited = 0; waited < 1000 && !processGone(pid); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!processGone(pid)) signal(SIGKILL);
  }
  if (fd >= 0) close(fd);
  return ok;
}
