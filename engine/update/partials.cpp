// The download folder: packages are fetched into it, and a transfer that breaks off (a stall, a
// dropped connection, a stop, a killed process) leaves its partial there for the next attempt or
// the next run to go on from. Names are fixed by the package's digest and the item's path, so a
// later run finds its partial without any record of its own.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "engine/update/run.h"

namespace engine::update {
namespace {

// The key of a download folder entry: its name up to the first dot.
std::string keyOf(const char* name) {
  const char* dot = std::strchr(name, '.');
  return dot ? std::string(name, size_t(dot - name)) : std::string(name);
}

bool collectKey(void* item, const void* keys) {
  const Task* task = static_cast<const Task*>(item);
  if (task && task->item)
    static_cast<std::set<std::string>*>(const_cast<void*>(keys))->insert(partialKey(task->item));
  return false;
}

}  // namespace

std::string partialKey(const zp_item* item) {
  char key[64];
  std::snprintf(key, sizeof key, "%.32s-%016llx", item->md5 ? item->md5 : "",
                static_cast<unsigned long long>(zp::nameHash(item->path ? item->path : "")));
  for (char* p = key; *p; ++p) *p = char(*p >= 'A' && *p <= 'F' ? *p - 'A' + 'a' : *p);
  return key;
}

void removeForeignPartials(UpdateRun& run) {
  const std::string folder = run.localRoot + kDownloadFolder;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::set<std::string> wanted;
  zp_queue_find(run.waitQueue, &wanted, collectKey, nullptr);
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (wanted.count(keyOf(e->d_name))) continue;
    const std::string path = folder + e->d_name;
    if (unlink(path.c_str()) == 0) run.log.line("partial removed. path=%s\n", path.c_str());
  }
  closedir(dir);
}

void removeDownloadFolder(UpdateRun& run) {
  // rmdir leaves a folder that still holds anything.
  rmdir((run.localRoot + kDownloadFolder).c_str());
}

}  // namespace engine::update
