// The end of an update: files the installation recorded that the release no longer has are
// removed.
#include <string>

#include "engine/update/run.h"
#include "zephane/files.h"

namespace engine::update {
void removeStaleFiles(UpdateRun& run) {
  // Without this run's release list every installed file would look stale: remove nothing.
  if (run.planStatus != ZP_PLAN_OK) return;
  const char* remote = manifestValue(run, "Remote");
  const char* local = manifestValue(run, "Local");
  if (!isSafeName(run.localRoot, remote) || !isSafeName(run.localRoot, local)) return;
  std::string releaseCopy = run.localRoot + remote;
  std::string stateDbPath = run.localRoot + local;
  common::ItemList stateItems(run.waitLimit), releaseItems(run.waitLimit);
  zp_queue* stateList = stateItems.get();
  zp_queue* releaseList = releaseItems.get();
  common::readItems(stateDbPath.c_str(), stateList);
  if (zp_file_find(releaseCopy.c_str()) && common::readItems(releaseCopy.c_str(), releaseList)) {
    while (zp_queue_size(stateList) > 0) {
      zp_item* item = static_cast<zp_item*>(zp_queue_pop(stateList));
      if (!item) continue;
      if (!common::findItem(releaseList, item)) {
        if (!isSafeName(run.localRoot, item->path) || isEngineFile(run, item->path)) {
          run.log.line("stale path refused. path=%s\n", item->path ? item->path : "");
        } else {
          std::string installed = run.localRoot + item->path;
          if (zp_file_find(installed.c_str())) zp_file_remove(installed.c_str());
        }
      }
      common::freeItem(item);
    }
  }
}

}  // namespace engine::update
