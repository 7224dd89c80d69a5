// The end of an update: files the installation recorded that the release no longer has are
// removed, with their state rows and the folders that removing them emptied.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/update/run.h"
#include "zephane/files.h"

namespace engine::update {
namespace {

bool addPath(void* listed, const void* context) {
  const zp_item* item = static_cast<const zp_item*>(listed);
  auto* paths = static_cast<std::unordered_set<std::string_view>*>(const_cast<void*>(context));
  if (item != nullptr && item->path != nullptr) paths->insert(item->path);
  return false;  // every item
}

// Removes the folders above path that are empty now, from the deepest up, never the
// installation folder itself. A folder that still holds anything (a user's own file, a file of
// the release) stops it: only an empty folder can be removed.
void removeEmptiedFolders(const std::string& root, const std::string& path) {
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (rmdir((root + path.substr(0, slash)).c_str()) != 0) return;
  }
}

}  // namespace

void removeStaleFiles(UpdateRun& run) {
  // Without this run's release list every installed file would look stale: remove nothing.
  if (run.planStatus != ZP_PLAN_OK) return;
  const char* remote = manifestValue(run, "Remote");
  const char* local = manifestValue(run, "Local");
  if (!isSafeName(run.localRoot, remote) || !isSafeName(run.localRoot, local)) return;
  std::string releaseCopy = run.localRoot + remote;
  std::string stateDbPath = run.localRoot + local;
  common::ItemList stateItems(common::itemListCapacity(stateDbPath.c_str())),
      releaseItems(common::itemListCapacity(releaseCopy.c_str()));
  zp_queue* stateList = stateItems.get();
  zp_queue* releaseList = releaseItems.get();
  bool stateCut = false, releaseCut = false;
  std::string why;
  if (!common::readItems(stateDbPath.c_str(), stateList, &stateCut) ||
      !zp_file_find(releaseCopy.c_str()) ||
      !common::readReleaseItems(releaseCopy.c_str(), releaseList, &why, nullptr, &releaseCut) ||
      stateCut || releaseCut) {
    run.log.line("stale files kept: the lists cannot be read whole. reason=%s\n", why.c_str());
    return;
  }
  // Planning refused an empty release that is not empty on purpose; this is the last guard.
  if (zp_queue_size(releaseList) == 0 && !common::isMarkedEmpty(releaseCopy.c_str())) return;
  std::unordered_set<std::string_view> released;
  released.reserve(static_cast<size_t>(zp_queue_size(releaseList)));
  zp_queue_find(releaseList, &released, addPath, nullptr);

  // A path the release still has is its file, whatever digest the state recorded for it.
  common::Connection connection(zp_sqlite_open(stateDbPath.c_str()));
  zp_sqlite* db = connection.get();
  if (db != nullptr) zp_sqlite_begin(db);
  while (zp_queue_size(stateList) > 0) {
    common::ItemRecord item(static_cast<zp_item*>(zp_queue_pop(stateList)));
    if (!item || item->path == nullptr || released.count(item->path) != 0) continue;
    if (!isSafeName(run.localRoot, item->path) || isEngineFile(run, item->path)) {
      run.log.line("stale path refused. path=%s\n", item->path);
    } else {
      std::string installed = run.localRoot + item->path;
      struct stat st;
      // Only a file: where a folder stands now, it is another release's.
      if (lstat(installed.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (zp_file_remove(installed.c_str()) != 0) {
          run.log.line("stale file kept. path=%s errno=%d\n", installed.c_str(), errno);
          continue;  // its row stays, so a later update tries again
        }
      }
      removeEmptiedFolders(run.localRoot, item->path);
    }
    char error[ZP_SQLITE_ERROR_SIZE] = "";
    if (db != nullptr && !common::deleteItem(error, db, item->path)) {
      run.log.line("stale row kept. path=%s errmsg=%s\n", item->path, error);
    }
  }
  if (db != nullptr) zp_sqlite_end(db);
}

}  // namespace engine::update
