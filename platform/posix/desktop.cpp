#include "platform/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

// A string value of a desktop entry or key file: backslashes and line breaks escaped.
std::string keyFileValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line, quoted so that blanks and the characters the launcher of a
// desktop entry treats specially pass unchanged; escaped again as a key-file value by the caller.
std::string execArgument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Writes the whole file under a temporary name beside it and renames it into place, so a reader
// never sees half a file and a failed write leaves the old one.
bool replaceFile(const std::string& path, const std::string& contents, mode_t mode) {
  std::string folder = folderOf(path);
  if (!folder.empty() && !platformCreateFolder(folder)) return false;
  std::string temp = path + ".tmp" + std::to_string(getpid());
  // A fresh file of our own: never through a link or a file someone else left there.
  remove(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  bool ok = written == contents.size();
  ok = (close(fd) == 0) && ok;
  ok = ok && chmod(temp.c_str(), mode) == 0 && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) remove(temp.c_str());
  return ok;
}

// The whole file into contents; a file that is not there reads as empty. False when it is
// there but cannot be read.
bool readWholeFile(const std::string& path, std::string* contents) {
  contents->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    contents->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

std::string configHome() {
  const char* v = getenv("XDG_CONFIG_HOME");
  if (v && v[0] == '/') return v;
  return platformUserProfile() + "/.config";
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Sets key=value in group of an ini-style file, keeping every other line as it is.
std::string setKeyInGroup(const std::string& original, const std::string& group,
                          const std::string& key, const std::string& value) {
  std::istringstream in(original);
  std::string line, out;
  const std::string header = "[" + group + "]";
  bool inGroup = false, seenGroup = false, written = false;
  while (std::getline(in, line)) {
    std::string trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ')) trimmed.pop_back();
    if (!trimmed.empty() && trimmed[0] == '[') {
      if (inGroup && !written) {
        out += key + "=" + value + "\n";
        written = true;
      }
      inGroup = trimmed == header;
      seenGroup = seenGroup || inGroup;
      out += line + "\n";
      continue;
    }
    size_t eq = line.find('=');
    if (inGroup && eq != std::string::npos) {
      std::string lineKey = line.substr(0, eq);
      while (!lineKey.empty() && lineKey.back() == ' ') lineKey.pop_back();
      if (lineKey == key) {
        if (!written) out += key + "=" + value + "\n";
        written = true;
        continue;
      }
    }
    out += line + "\n";
  }
  if (!written) {
    if (!seenGroup) {
      if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0)) out += "\n";
      out += header + "\n";
    }
    out += key + "=" + value + "\n";
  }
  return out;
}

}  // namespace

bool platformCreateShortcut(const std::string& target, const std::string& linkPath,
                            const std::string& workFolder) {
  std::string name = linkPath.substr(linkPath.rfind('/') + 1);
  const std::string suffix = platformShortcutSuffix();
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + keyFileValue(name) +
                      "\nExec=" + keyFileValue(execArgument(target)) +
                      "\nPath=" + keyFileValue(workFolder) + "\n";
  // Desktops start only entries they trust, and trust executable ones.
  return replaceFile(linkPath, entry, 0755);
}

bool platformRegisterUrlScheme(const std::string& scheme, const std::string& name,
                               const std::string& program, const std::string& icon) {
  const std::string lower = lowerAscii(scheme);
  if (lower.empty() || lower.find_first_of("/\\\n\r=[]") != std::string::npos) return false;
  const std::string applications = platformDataRoot() + "/applications";
  const std::string handler = lower + "-handler.desktop";
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + keyFileValue(name) +
                      "\nExec=" + keyFileValue(execArgument(program)) + " %u" +
                      "\nIcon=" + keyFileValue(icon) +
                      "\nMimeType=x-scheme-handler/" + lower + ";\nNoDisplay=true\n";
  bool ok = replaceFile(applications + "/" + handler, entry, 0644);

  std::string mimeapps = configHome() + "/mimeapps.list";
  // A list kept elsewhere and linked here (with the user's other settings) is changed where it
  // lies; renaming over the link would cut it off.
  if (char* real = realpath(mimeapps.c_str(), nullptr)) {
    mimeapps = real;
    free(real);
  }
  std::string original;
  // A list that is there but cannot be read (another owner's, say) is left alone: rewriting it
  // from nothing would throw away the user's other associations.
  if (readWholeFile(mimeapps, &original))
    ok = replaceFile(mimeapps, setKeyInGroup(original, "Default Applications",
                                             "x-scheme-handler/" + lower, handler), 0644) && ok;
  else
    ok = false;

  pid_t pid = spawn({"update-desktop-database", "-q", applications});
  if (pid > 0) waitpid(pid, nullptr, 0);
  return ok;
}

bool platformWriteUninstallRecord(const std::string& key,
                                  const std::vector<std::pair<std::string, std::string>>& values) {
  // The key names a file: it must not reach outside the records' folder.
  if (key.find('/') != std::string::npos || key == "." || key == "..") return false;
  std::string contents = "[Uninstall]\n";
  for (const auto& [name, value] : values) contents += name + "=" + keyFileValue(value) + "\n";
  return replaceFile(platformDataRoot() + "/Zephane/uninstall/" + key + ".ini", contents, 0644);
}
