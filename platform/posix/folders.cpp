/*
 * Works out the user's folders from HOME, the XDG variables and the desktop's settings file, and
 * creates, identifies and flushes files and folders. The folder getters build on each other:
 * platformUserProfile gives the base for xdgFolder's fallbacks, and these give the data root and
 * the place of the settings file. Nothing is cached, so a changed environment shows in the next
 * call.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string envText(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

// XDG variables count only when they hold an absolute path.
std::string xdgFolder(const char* name, const char* underHome) {
  std::string v = envText(name);
  // Trailing slashes go because callers append "/name" to the result; the size test keeps a bare
  // "/" whole.
  if (!v.empty() && v[0] == '/') {
    while (v.size() > 1 && v.back() == '/') v.pop_back();
    return v;
  }
  return platformUserProfile() + underHome;
}

// user-dirs.dirs lines look like XDG_DESKTOP_DIR="$HOME/Desktop".
std::string desktopFromUserDirs() {
  std::ifstream in(xdgFolder("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DESKTOP_DIR=";
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Expanded before the test for an absolute path, which "$HOME/Desktop" itself would fail. With
    // HOME=/home/u it becomes "/home/u/Desktop".
    if (value.compare(0, 5, "$HOME") == 0) value = platformUserProfile() + value.substr(5);
    // The first line with the key decides: an unusable value ends the search, and
    // platformDesktopFolder falls back to "/Desktop" under the home.
    if (value.empty() || value[0] != '/') return {};
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
  }
  return {};
}

}  // namespace

std::string platformUserProfile() {
  std::string home = envText("HOME");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::string platformDataRoot() { return xdgFolder("XDG_DATA_HOME", "/.local/share"); }

std::string platformDesktopFolder() {
  std::string desktop = desktopFromUserDirs();
  return desktop.empty() ? platformUserProfile() + "/Desktop" : desktop;
}

std::string platformProgramGroupFolder(const std::string& group) {
  return platformDataRoot() + "/applications/" + group + "/";
}

const char* platformShortcutSuffix() { return ".desktop"; }

bool platformCreateFolder(const std::string& folder) {
  if (folder.empty()) return false;
  std::string partial;
  size_t pos = 0;
  // Creates one level per pass, parents first: "/a/b" gives "/a", then "/a/b". Searching from pos
  // + 1 steps over the slash that ended the previous part.
  while (pos != std::string::npos) {
    size_t next = folder.find('/', pos + 1);
    partial = folder.substr(0, next);
    pos = next;
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also the answer when a plain file has the name, so the end result must prove to be a
  // folder. A link to a folder passes, since stat follows it.
  struct stat st{};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

PlatformFileIdentity platformFileIdentity(const std::string& path) {
  PlatformFileIdentity id;
  struct stat st;
  // lstat does not follow links, so a link, a folder or a missing path yields the default
  // identity.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return id;
  id.device = uint64_t(st.st_dev);
  id.inode = uint64_t(st.st_ino);
  id.size = int64_t(st.st_size);
  id.modifiedNanos = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

bool platformSyncFolders(const std::vector<std::string>& folders) {
  bool synced = true;
  std::vector<dev_t> done;
  for (const std::string& folder : folders) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      synced = false;
      continue;
    }
    struct stat st;
    // syncfs flushes a whole file system, so folders on the same device need one call between
    // them. A failure is remembered in the result, but the remaining folders are still handled.
    bool seen = ::fstat(fd, &st) == 0 &&
                std::find(done.begin(), done.end(), st.st_dev) != done.end();
    if (!seen) {
      if (::syncfs(fd) != 0) synced = false;
      done.push_back(st.st_dev);
    }
    ::close(fd);
  }
  return synced;
}

bool platformFileReadable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in.is_open();
}
