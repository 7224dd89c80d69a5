// Update planning: the manifest, the release's package database, the comparison with the
// installation, required files installed at once and the download tasks for the main loop.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/update/run.h"
#include "zephane/compress.h"
#include "zephane/des.h"
#include "zephane/files.h"
#include "zephane/strings.h"

namespace engine::update {
namespace {

using common::freeItem;
using common::writeItem;

// The longest text the engine formats; every local path must fit with its temporary suffix.
constexpr size_t kFormatLimit = 1023;
constexpr int kPlanAttempts = 3;
// What a server may send for each file of planning: the manifest is a page of text, the release
// database a row per file, the required-files archive at most what the archive format can
// address. A manifest that takes longer than its time bound is as good as none: the update ends
// and the next start tries again (the transfer's low-speed abort still applies within it).
constexpr int64_t kManifestBytes = 4 << 20;
constexpr int kManifestSeconds = 60;
// The first fetch of a process has no manifest and so no "connectTimeOut" yet.
constexpr int kFirstConnectSeconds = 15;
constexpr int64_t kReleaseDbBytes = int64_t{512} << 20;
constexpr int64_t kArchiveBytes = INT32_MAX;

std::string text(const char* s) { return s ? s : ""; }

std::string releaseUrl(const UpdateRun& run, const char* name) {
  return run.cdnBase + run.release + "/" + text(name);
}

// The file is where an archive put it and has the size the release says.
bool fileInPlace(const std::string& path, int32_t capacity) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == capacity;
}

// An item of a package database may be acted on only when its path stays inside the
// installation and its digest can name a package.
bool acceptItem(const UpdateRun& run, const zp_item* item) {
  return isSafeName(run.localRoot, item->path) && isDigestText(item->md5) &&
         !isEngineFile(run, item->path) && item->capacity >= 0 && item->usize >= 0;
}

// Queues the item for the main loop; returns the bytes queued.
int64_t queueItem(UpdateRun& run, zp_item* item, zp_progress_callback progress) {
  Task* task = newTask(run, item, progress);
  int64_t size = item->usize;
  if (zp_queue_push_back(run.waitQueue, task)) {
    run.figures.filesQueued.fetch_add(1);
    run.figures.bytesQueued.fetch_add(size);
    return size;
  }
  freeTask(task);
  return 0;
}

// A changed or missing required file: fetched, checked and put in place before planning goes on.
// One that cannot be fetched now is handed to the main loop like any other file, so the update
// still ends with it in place. Returns the bytes queued for it.
int64_t installRequired(UpdateRun& run, zp_sqlite* db, zp_item* item,
                        zp_progress_callback progress) {
  std::string url = packageUrl(run, item);
  std::string installed = run.localRoot + item->path;
  PlanFetch what;
  what.digest = item->md5;
  what.gzip = item->compress != 0;
  what.size = item->capacity;
  what.attempts = kPlanAttempts;
  what.maxReceived = item->usize;
  bool ok = fetchToFile(run, url, installed, what);
  if (!ok) {
    run.log.line("zp_download error. url=%s path=%s\n", url.c_str(), installed.c_str());
    return queueItem(run, item, progress);
  }
  char error[ZP_SQLITE_ERROR_SIZE] = "";
  if (!writeItem(error, db, item->path, item->md5, nullptr, item->require, item->capacity,
                 item->usize, item->compress, item->extract))
    run.log.line("unzip error. local errmsg=%s file=%s\n", error, item->path);
  freeItem(item);
  return 0;
}

// On a first installation the required files come in one archive, unpacked into the folder.
void unpackRequiredArchive(UpdateRun& run) {
  const char* require = manifestValue(run, "Require");
  if (!isSafeName(run.localRoot, require)) {
    run.log.line("manifest refused. Require=%s\n", text(require).c_str());
    return;
  }
  std::string archive = run.localRoot + require;
  PlanFetch what;
  what.attempts = kPlanAttempts;
  what.maxReceived = kArchiveBytes;
  if (fetchToFile(run, releaseUrl(run, require), archive, what)) {
    zp_zip_decompress_folder(archive.c_str(), run.localRoot.c_str());
    zp_file_remove(archive.c_str());
  }
}

// Fetches the release database and brings it home as releaseCopy (deciphered when it is
// enciphered); false when it cannot be had or read into releaseList.
bool fetchReleaseList(UpdateRun& run, const char* remote, bool encrypted,
                      const std::string& releaseCopy, zp_queue* releaseList) {
  std::string tempDb = run.localRoot + "temp.sqlite";
  std::string url = releaseUrl(run, remote);
  FetchFailure failure;
  PlanFetch what;
  what.attempts = kPlanAttempts;
  what.maxReceived = kReleaseDbBytes;
  if (!fetchToFile(run, url, tempDb, what, &failure)) {
    recordFailure(run, failure.notWritable ? ZP_FAIL_NOT_WRITABLE : ZP_FAIL_RELEASE_DB,
                  failure.code, failure.status, failure.error, url, tempDb);
    return false;
  }
  bool copied = encrypted
                    ? zp_decrypt_file(tempDb.c_str(), releaseCopy.c_str(), cipherKey(run), false)
                    : zp_file_copy(tempDb.c_str(), releaseCopy.c_str(), nullptr, true);
  zp_file_remove(tempDb.c_str());
  std::string why = copied ? "" : "cannot be copied";
  std::vector<std::string> refused;
  bool read = copied && common::readReleaseItems(releaseCopy.c_str(), releaseList, &why, &refused);
  if (!read) {
    run.log.line("release database unreadable. path=%s reason=%s\n", releaseCopy.c_str(),
                 why.c_str());
    recordFailure(run, ZP_FAIL_RELEASE_DB, 0, 0, 0, url, releaseCopy);
  }
  for (const std::string& row : refused) run.log.line("item refused. %s\n", row.c_str());
  return read;
}

int planFromManifest(UpdateRun& run, const char* manifestPath, const char* localRoot,
                     zp_progress_callback progress, bool encrypted) {
  if (!loadManifest(run, manifestPath, localRoot)) {
    run.planStatus = ZP_PLAN_NO_MEMORY;
    return -1;
  }
  const std::string& root = run.localRoot;
  const char* remote = manifestValue(run, "Remote");
  const char* local = manifestValue(run, "Local");
  if (!isSafeName(root, remote) || !isSafeName(root, local)) {
    // Nothing can be compared without both databases; refuse before touching any file.
    run.planStatus = ZP_PLAN_BAD_MANIFEST;
    run.manifestLoaded = false;  // no main loop may open a database under such a name
    recordFailure(run, ZP_FAIL_BAD_MANIFEST, 0, 0, 0, "", manifestPath);
    if (run.log.open(run.settings.logPath)) {
      run.log.line("Launcher version 1.6.4\n\n");
      run.log.line("manifest refused. Remote=%s Local=%s\n", text(remote).c_str(),
                   text(local).c_str());
    }
    return 0;
  }
  std::string releaseCopy = root + remote;
  std::string stateDbPath = root + local;
  bool freshInstall = !zp_file_find(stateDbPath.c_str());

  common::Connection connection(zp_sqlite_open(stateDbPath.c_str()));
  zp_sqlite* db = connection.get();
  if (!db) {
    run.planStatus = ZP_PLAN_NO_STATE_DB;
    recordFailure(run, ZP_FAIL_STATE_DB, 0, 0, 0, "", stateDbPath);
    return 0;
  }
  common::ItemList localItems(run.waitLimit), releaseItems(run.waitLimit);
  zp_queue* localList = localItems.get();
  zp_queue* releaseList = releaseItems.get();
  run.stateDb = db;
  run.log.open(run.settings.logPath);
  run.log.line("Launcher version 1.6.4\n\n");

  // Made on every run, not only on the first: a state file left without its table (a run killed
  // right after creating it) would otherwise never record anything again.
  common::createItemTable(db);
  if (freshInstall) unpackRequiredArchive(run);

  zp_sqlite_begin(db);
  common::readItems(stateDbPath.c_str(), localList);

  int64_t queued = 0;
  bool haveRelease = fetchReleaseList(run, remote, encrypted, releaseCopy, releaseList);
  if (!haveRelease) run.planStatus = ZP_PLAN_NO_RELEASE_DB;

  while (haveRelease && zp_queue_size(releaseList) > 0) {
    zp_item* item = static_cast<zp_item*>(zp_queue_pop(releaseList));
    if (!item) continue;
    if (!acceptItem(run, item)) {
      run.log.line("item refused. path=%s md5=%s\n", text(item->path).c_str(),
                   text(item->md5).c_str());
      freeItem(item);
      continue;
    }
    run.figures.filesInRelease.fetch_add(1);
    std::string installed = root + item->path;
    if (freshInstall && item->require) {
      // Delivered by the archive only when it is really there; the archive reader skips
      // entries it cannot unpack whole.
      if (fileInPlace(installed, item->capacity)) {
        char error[ZP_SQLITE_ERROR_SIZE] = "";
        if (!writeItem(error, db, item->path, item->md5, nullptr, item->require, item->capacity,
                       item->usize, item->compress, item->extract))
          run.log.line("unzip error. update errmsg=%s file=%s\n", error, item->path);
        freeItem(item);
        continue;
      }
      queued += installRequired(run, db, item, progress);
      continue;
    }
    if (common::findItem(localList, item) && zp_file_find(installed.c_str())) {
      freeItem(item);
      continue;
    }
    queued +=
        item->require ? installRequired(run, db, item, progress) : queueItem(run, item, progress);
  }

  zp_sqlite_end(db);
  connection.close();
  run.stateDb = nullptr;
  if (haveRelease) removeForeignPartials(run);
  return queued > INT32_MAX ? INT32_MAX : int(queued);
}

}  // namespace

bool isEngineFile(const UpdateRun& run, const char* path) {
  // Names the engine keeps for itself inside the installation folder: no release item may
  // overwrite them. That includes every name ending in the download suffix, which another item's
  // package is streamed into: renaming such an item into place would swap a file under a running
  // download and install the wrong bytes. The download folder and all below it are the engine's.
  if (!path) return false;
  const std::string name = path, folder = kDownloadFolder, suffix = kTempSuffix;
  return zp_strcmp(path, manifestValue(run, "Remote")) ||
         zp_strcmp(path, manifestValue(run, "Local")) || name == "update.xml" ||
         name == kLockName || name == "temp.sqlite" ||
         (name.compare(0, folder.size() - 1, folder, 0, folder.size() - 1) == 0 &&
          (name.size() == folder.size() - 1 || name[folder.size() - 1] == '/')) ||
         (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

bool isSafeName(const std::string& localRoot, const char* name) {
  if (!name || !*name || name[0] == '/') return false;
  size_t length = strlen(name);
  if (localRoot.size() + length + strlen(kTempSuffix) + 4 > kFormatLimit) return false;
  const char* component = name;
  for (const char* p = name;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == 0) {
      size_t n = size_t(p - component);
      if (n == 0) return false;
      if ((n == 1 && component[0] == '.') || (n == 2 && component[0] == '.' && component[1] == '.'))
        return false;
      if (c == 0) return true;
      component = p + 1;
    } else if (c == '\\' || c == ':' || c < 0x20) {
      return false;
    }
  }
}

bool isDigestText(const char* md5) {
  if (!md5 || strlen(md5) != 32) return false;
  for (const char* p = md5; *p; ++p) {
    char c = *p;
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Nothing is loaded for this run: updateStart starts nothing and updateComplete stays false.
int noPlan(UpdateRun& run) {
  run.manifestLoaded = false;
  run.loopFinished.store(false);
  run.completionDone.store(false);
  run.folderLock.release();
  return -1;
}

// Takes the installation folder's lock unless this run holds it already; false (the failure
// recorded) when another update holds it. A folder that does not exist yet cannot be locked:
// nothing else runs in it then, and the caller tries again once the manifest has made it.
bool lockFolder(UpdateRun& run, const std::string& root, bool* missing) {
  const std::string path = root + kLockName;
  *missing = false;
  if (run.folderLock.held() && run.folderLock.path() == path) return true;
  switch (run.folderLock.acquire(path)) {
    case zp::FileLock::Result::kHeld:
      return true;
    case zp::FileLock::Result::kBusy:
      run.planStatus = ZP_PLAN_BUSY;
      recordFailure(run, ZP_FAIL_BUSY, 0, 0, 0, "", path);
      return false;
    case zp::FileLock::Result::kFailed:
      // Without a lock file the update still runs; an unwritable folder is reported where a
      // file of the update cannot be written.
      *missing = run.folderLock.error() == ENOENT;
      return true;
  }
  return true;
}

}  // namespace

int planRun(UpdateRun& run, const char* baseUrl, const char* localRoot,
            zp_progress_callback progress, bool encrypted) {
  run.planStatus = ZP_PLAN_OK;
  run.runStatus.store(ZP_RUN_IDLE);
  run.stopRequested.store(false);
  run.cancelTransfers.store(false);
  run.figures.reset();
  clearFailure(run);
  std::string base = text(baseUrl), root = text(localRoot);
  std::string url = base + "update.xml?t=" + std::to_string(int(time(nullptr)));
  std::string file = root + "update.xml";
  bool missing = false;
  if (!lockFolder(run, root, &missing)) return noPlan(run);
  FetchFailure failure;
  PlanFetch what;
  what.maxReceived = kManifestBytes;
  what.timeoutSeconds = kManifestSeconds;
  what.connectSeconds = run.connectTimeout > 0 ? run.connectTimeout : kFirstConnectSeconds;
  if (!fetchToFile(run, url, file, what, &failure)) {
    run.planStatus = failure.notWritable ? ZP_PLAN_NOT_WRITABLE : ZP_PLAN_NO_MANIFEST;
    recordFailure(run, failure.notWritable ? ZP_FAIL_NOT_WRITABLE : ZP_FAIL_MANIFEST, failure.code,
                  failure.status, failure.error, url, file);
    return noPlan(run);
  }
  // The manifest made the folder: lock it before anything else is written there.
  if (missing && !lockFolder(run, root, &missing)) return noPlan(run);
  run.bytesTotal = planFromManifest(run, file.c_str(), root.c_str(), progress, encrypted);
  if (!run.manifestLoaded) run.folderLock.release();  // no main loop will end this update
  return run.bytesTotal;
}

}  // namespace engine::update
