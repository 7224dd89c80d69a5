// When an installed file's state row may be committed: only after the disk holds the file's
// content and its rename. Syncing costs a disk round trip, so it happens once for all files of
// about a second, on a thread of its own, while the main loop goes on installing.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "engine/update/run.h"
#include "platform/platform.h"

namespace engine::update {
namespace {

void recordRows(UpdateRun& run, std::vector<common::ItemRecord>& items) {
  {
    common::RowWriter rows(run.stateDb);
    for (const common::ItemRecord& item : items) {
      char error[ZP_SQLITE_ERROR_SIZE] = "";
      if (!rows.record(error, item.get()))
        run.log.line("unzip error. download errmsg=%s file=%s\n", error, item->path);
    }
  }
  items.clear();
  zp_sqlite_end(run.stateDb);
  zp_sqlite_begin(run.stateDb);
}

void takeFolders(DurableRows& durable) {
  std::vector<std::string>& folders = durable.syncingFolders;
  folders.swap(durable.folders);
  durable.folders.clear();
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
}

}  // namespace

DurableRows::~DurableRows() {
  if (sync.joinable()) sync.join();
}

void noteInstalled(UpdateRun& run, const zp_item* item, const std::string& path) {
  DurableRows& durable = run.durable;
  common::ItemRecord copy(common::copyItem(item));
  if (!copy) throw std::bad_alloc();
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (durable.folders.empty() || durable.folders.back() != folder) durable.folders.push_back(folder);
  durable.installed.push_back(std::move(copy));
}

void commitInstalled(UpdateRun& run, bool force) {
  DurableRows& durable = run.durable;
  if (!run.stateDb) return;
  if (durable.sync.joinable() && (force || durable.synced.load(std::memory_order_acquire))) {
    durable.sync.join();
    if (durable.syncFailed) {
      for (common::ItemRecord& item : durable.syncing) durable.installed.push_back(std::move(item));
      durable.folders.insert(durable.folders.end(), durable.syncingFolders.begin(),
                             durable.syncingFolders.end());
      durable.syncing.clear();
    }
  }
  if (durable.sync.joinable() || durable.installed.empty()) return;
  const int64_t now = nowMillis();
  if (!force && now - durable.lastSyncMillis < 1000) return;
  durable.lastSyncMillis = now;
  takeFolders(durable);
  durable.syncing.swap(durable.installed);
  durable.installed.clear();
  if (!force) {
    durable.synced.store(false);
    try {
      // The sync thread also writes and commits the rows once their files are on the disk: the
      // state database is its own until the main loop joins it.
      durable.sync = std::thread([&run] {
        bool done = false;
        try {
          platformSyncFolders(run.durable.syncingFolders);
          recordRows(run, run.durable.syncing);
          done = true;
        } catch (...) {
          // Out of memory while syncing or writing: the rows wait for the next sync.
        }
        run.durable.syncFailed = !done;
        run.durable.synced.store(true, std::memory_order_release);
        wakeMainLoop(run);
      });
      return;
    } catch (...) {
      // No thread to be had: sync here instead.
    }
  }
  platformSyncFolders(durable.syncingFolders);
  recordRows(run, durable.syncing);
}

void resetDurable(UpdateRun& run) {
  DurableRows& durable = run.durable;
  if (durable.sync.joinable()) durable.sync.join();
  durable.installed.clear();
  durable.folders.clear();
  durable.syncing.clear();
  durable.syncingFolders.clear();
  durable.lastSyncMillis = nowMillis();
}

}  // namespace engine::update
