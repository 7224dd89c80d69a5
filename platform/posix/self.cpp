/*
 * Answers questions about the running program and its machine from /proc and /sys: where the
 * executable lies and which network adapters exist. For the adapters, interface indexes are
 * collected and sorted first, and the addresses are read afterwards in that order.
 */
#include "platform/platform.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

std::string platformExecutablePath() {
  std::string buffer(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without an error, so a completely filled buffer is taken as too long
  // and refused.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string platformExecutableFolder() {
  std::string path = platformExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // The final slash stays, so a file name can be appended directly: "/opt/app/run" gives
  // "/opt/app/".
  return path.substr(0, slash + 1);
}

bool platformSetCurrentDirectory(const std::string& folder) { return chdir(folder.c_str()) == 0; }

const char* platformExecutableSuffix() { return ""; }

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff"; anything else, and the all-zero address, is a failed query.
PlatformAdapter readAdapter(const std::string& name) {
  PlatformAdapter adapter;
  std::ifstream in("/sys/class/net/" + name + "/address");
  std::string text;
  // Six pairs and five colons make 17 characters; this check keeps the highest index used below,
  // 16, inside the text.
  if (!std::getline(in, text) || text.size() < 17) return adapter;
  bool nonZero = false;
  for (int i = 0; i < 6; ++i) {
    // Each byte takes three characters: byte 2 has its digits at 6 and 7 and its colon at 8. "1f"
    // gives 1 * 16 + 15 = 31.
    int hi = hexValue(text[i * 3]), lo = hexValue(text[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return adapter;
    adapter.address[i] = static_cast<uint8_t>(hi * 16 + lo);
    nonZero = nonZero || adapter.address[i] != 0;
  }
  adapter.ok = nonZero;
  return adapter;
}

// -1 for an entry that is no interface (the bonding driver's "bonding_masters" file).
int interfaceIndex(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/ifindex");
  int index = 0;
  if (!(in >> index)) return -1;
  return index;
}

}  // namespace

bool platformAdapterAddresses(std::vector<PlatformAdapter>* adapters) {
  adapters->clear();
  DIR* dir = opendir("/sys/class/net");
  if (!dir) return false;
  std::vector<std::pair<int, std::string>> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "lo") continue;
    int index = interfaceIndex(name);
    if (index >= 0) names.emplace_back(index, name);
  }
  closedir(dir);
  // readdir promises no order; sorting by index makes the list independent of it.
  std::sort(names.begin(), names.end());
  // An adapter whose address cannot be read still gets its entry, so callers must check ok before
  // using the address.
  for (const auto& [index, name] : names) adapters->push_back(readAdapter(name));
  return true;
}
