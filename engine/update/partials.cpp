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

// What a pass over the queued tasks keeps: the keys of the partials lying in the download
// folder, and those of them a task takes up.
struct KeySearch {
  std::set<std::string> present;
  std::set<std::string> wanted;
};

bool collectKey(void* item, const void* search) {
  const Task* task = static_cast<const Task*>(item);
  auto* keys = static_cast<KeySearch*>(const_cast<void*>(search));
  if (task && task->item) {
    std::string key = partialKey(task->item);
    if (keys->present.count(key)) keys->wanted.insert(std::move(key));
  }
  return false;
}

// The keys of every file in the download folder and in its subfolders.
void listKeys(const std::string& folder, bool top, std::set<std::string>* keys);

}  // namespace

std::string partialKey(const zp_item* item) {
  // "<md5, lower case>-<name hash, 16 hex digits>": made for every task handed out, so without
  // printf.
  static const char kHex[] = "0123456789abcdef";
  const char* md5 = item->md5 ? item->md5 : "";
  const size_t md5Length = strnlen(md5, 32);
  std::string key(md5Length + 17, '-');
  for (size_t i = 0; i < md5Length; ++i) {
    const char c = md5[i];
    key[i] = c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c;
  }
  unsigned long long hash = zp::nameHash(item->path ? item->path : "");
  for (size_t i = key.size(); i > md5Length + 1; hash >>= 4) key[--i] = kHex[hash & 15];
  return key;
}

std::string partialStem(const std::string& root, const zp_item* item) {
  const std::string key = partialKey(item);
  std::string stem;
  stem.reserve(root.size() + std::strlen(kDownloadFolder) + 3 + key.size());
  stem.append(root).append(kDownloadFolder).append(key, key.size() - 2, 2).append(1, '/').append(key);
  return stem;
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

void listKeys(const std::string& folder, bool top, std::set<std::string>* keys) {
  platformListFolder(folder, [&](const char* name, PlatformFileKind) {
    if (name[0] == '.') return true;
    if (top && isShard(name)) {
      listKeys(folder + name + "/", false, keys);
      return true;
    }
    keys->insert(keyOf(name));
    return true;
  });
}

}  // namespace

void removeForeignPartials(UpdateRun& run) {
  // The folder usually holds a few partials at most, and the queue may hold a task for each of
  // hundreds of thousands of files: the keys kept are those of the folder, not of the queue.
  const std::string folder = run.localRoot + kDownloadFolder;
  KeySearch keys;
  listKeys(folder, true, &keys.present);
  if (keys.present.empty()) return;
  zp_queue_find(run.waitQueue, &keys, collectKey, nullptr);
  sweep(run, folder, true, keys.wanted);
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
