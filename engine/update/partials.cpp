// The download folder: packages are fetched into it, and a transfer that breaks off (a stall, a
// dropped connection, a stop, a killed process) leaves its partial there for the next attempt or
// the next run to go on from. Names are fixed by the package's digest and the item's path, so a
// later run finds its partial without any record of its own.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "engine/update/run.h"
#include "platform/file_system.h"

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

std::string partialStem(const std::string& root, const zp_item* item) {
  const std::string key = partialKey(item);
  return root + kDownloadFolder + key.substr(key.size() - 2) + "/" + key;
}

namespace {

// The subfolders of the download folder: two hexadecimal digits.
bool isShard(const char* name) {
  return std::strlen(name) == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
         std::isxdigit(static_cast<unsigned char>(name[1]));
}

// Removes the files of folder whose key no queued task takes up; wanted ones lying directly in
// the download folder (where updates before the subfolders kept them) move into their subfolder.
void sweep(UpdateRun& run, const std::string& folder, bool top, const std::set<std::string>& wanted) {
  platformListFolder(folder, [&](const char* name, PlatformFileKind) {
    if (name[0] == '.') return true;
    const std::string path = folder + name;
    if (top && isShard(name)) {
      sweep(run, path + "/", false, wanted);
      (void)platformRemoveFolder(path);  // only when nothing is left in it
      return true;
    }
    const std::string key = keyOf(name);
    if (wanted.count(key)) {
      if (top && key.size() >= 2) {
        const std::string shard = folder + key.substr(key.size() - 2) + "/";
        (void)platformMakeFolder(shard, 0755);
        (void)platformRename(path, shard + name);
      }
      return true;
    }
    if (platformRemoveFile(path)) run.log.line("partial removed. path=%s\n", path.c_str());
    return true;
  });
}

}  // namespace

void removeForeignPartials(UpdateRun& run) {
  std::set<std::string> wanted;
  zp_queue_find(run.waitQueue, &wanted, collectKey, nullptr);
  sweep(run, run.localRoot + kDownloadFolder, true, wanted);
}

void removeDownloadFolder(UpdateRun& run) {
  // rmdir leaves a folder that still holds anything.
  const std::string folder = run.localRoot + kDownloadFolder;
  platformListFolder(folder, [&](const char* name, PlatformFileKind) {
    if (isShard(name)) (void)platformRemoveFolder(folder + name);
    return true;
  });
  (void)platformRemoveFolder(folder);
}

}  // namespace engine::update
