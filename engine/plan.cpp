// Update planning: the manifest, the release's package database, the comparison with the
// installation, required files installed at once and the download tasks for the main loop; and,
// at the end of an update, the removal of files the release no longer has.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>

#include "engine/config.h"
#include "engine/launch.h"
#include "engine/update_state.h"
#include "zephane/compress.h"
#include "zephane/des.h"
#include "zephane/files.h"
#include "zephane/strings.h"

namespace zpupdate {
namespace {

// The longest text the engine formats; every local path must fit with its temporary suffix.
constexpr size_t kFormatLimit = 1023;
constexpr int kPlanAttempts = 3;

std::string text(const char* s) { return s ? s : ""; }

std::string joined(const char* a, const char* b) {
  char* s = zp_format_string("%s%s", a ? a : "", b ? b : "");
  std::string out = s;
  zp_free(s);
  return out;
}

std::string releaseUrl(const char* name) {
  Engine& e = engine();
  char* s = zp_format_string("%s%s/%s", e.cdnBase ? e.cdnBase : "", e.release ? e.release : "",
                             name ? name : "");
  std::string out = s;
  zp_free(s);
  return out;
}

// The file is where an archive put it and has the size the release says.
bool fileInPlace(const std::string& path, int32_t capacity) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == capacity;
}

// Names the engine keeps for itself inside the installation folder: no release item may
// overwrite them. That includes every name ending in the download suffix, which another item's
// package is streamed into: renaming such an item into place would swap a file under a running
// download and install the wrong bytes.
bool isEngineFile(const char* path) {
  const char* remote = configValue(&manifestConfig, "Remote");
  const char* local = configValue(&manifestConfig, "Local");
  size_t length = zp_strlen(path), suffix = strlen(kTempSuffix);
  return zp_strcmp(path, remote) || zp_strcmp(path, local) || zp_strcmp(path, "update.xml") ||
         zp_strcmp(path, "temp.sqlite") ||
         (length >= suffix && strcmp(path + length - suffix, kTempSuffix) == 0);
}

// An item of a package database may be acted on only when its path stays inside the
// installation and its digest can name a package.
bool acceptItem(const zp_item* item) {
  Engine& e = engine();
  return isSafeName(e.localRoot, item->path) && isDigestText(item->md5) && !isEngineFile(item->path) &&
         item->capacity >= 0 && item->usize >= 0;
}

zp_task* newTask(zp_item* item, zp_progress_callback progress) {
  Engine& e = engine();
  zp_task* task = new zp_task;
  task->item = item;
  task->progress = progress;
  task->localPath = zp_format_string("%s%s", e.localRoot, item->path);
  task->tempPath = zp_append_string(task->localPath, kTempSuffix, nullptr);
  return task;
}

void freeList(zp_queue* list) {
  if (!list) return;
  freeItems(list);
  zp_queue_destroy(list);
}

// A changed or missing required file: fetched, checked and put in place before planning goes on.
// One that cannot be fetched now is handed to the main loop like any other file, so the update
// still ends with it in place. Returns the bytes queued for it.
int64_t installRequired(zp_sqlite* db, zp_item* item, zp_progress_callback progress) {
  Engine& e = engine();
  char* url = zp_format_string("%s%s/%s.pkg", e.cdnBase ? e.cdnBase : "", e.release ? e.release : "",
                               item->md5);
  std::string installed = joined(e.localRoot, item->path);
  bool ok = fetchToFile(url, installed.c_str(), item->md5, item->compress != 0, item->capacity,
                        kPlanAttempts);
  int64_t queued = 0;
  if (ok) {
    char error[ZP_SQLITE_ERROR_SIZE] = "";
    if (!writeItem(error, db, item->path, item->md5, nullptr, item->require, item->capacity,
                   item->usize, item->compress, item->extract))
      logLine("unzip error. local errmsg=%s file=%s\n", error, item->path);
    freeItem(item);
  } else {
    logLine("zp_download error. url=%s path=%s\n", url, installed.c_str());
    zp_task* task = newTask(item, progress);
    if (zp_queue_push_back(e.waitQueue, task)) {
      queued = item->usize;
    } else {
      freeTask(task);
    }
  }
  zp_free(url);
  return queued;
}

int planUpdate(const char* manifestPath, const char* localRoot, zp_progress_callback progress,
               bool encrypted) {
  Engine& e = engine();
  const char* root = loadManifest(manifestPath, localRoot);
  const char* remote = configValue(&manifestConfig, "Remote");
  const char* local = configValue(&manifestConfig, "Local");
  if (!isSafeName(root, remote) || !isSafeName(root, local)) {
    // Nothing can be compared without both databases; refuse before touching any file.
    e.planStatus = ZP_PLAN_BAD_MANIFEST;
    e.manifestLoaded = false;  // no main loop may open a database under such a name
    if (openEngineLog(e.logPath.c_str())) {
      logLine("Launcher version 1.6.4\n\n");
      logLine("manifest refused. Remote=%s Local=%s\n", text(remote).c_str(), text(local).c_str());
    }
    return 0;
  }
  std::string releaseDbUrl = releaseUrl(remote);
  std::string tempDb = joined(root, "temp.sqlite");
  std::string releaseCopy = joined(root, remote);
  std::string stateDbPath = joined(root, local);
  bool freshInstall = !zp_file_find(stateDbPath.c_str());

  zp_queue* localList = zp_queue_create(e.waitLimit);
  zp_queue* releaseList = zp_queue_create(e.waitLimit);
  zp_sqlite* db = zp_sqlite_open(stateDbPath.c_str());
  if (!db) {
    e.planStatus = ZP_PLAN_NO_STATE_DB;
    freeList(localList);
    freeList(releaseList);
    return 0;
  }
  e.stateDb = db;
  openEngineLog(e.logPath.c_str());
  logLine("Launcher version 1.6.4\n\n");

  // Made on every run, not only on the first: a state file left without its table (a run killed
  // right after creating it) would otherwise never record anything again.
  createItemTable(db);
  if (freshInstall) {
    const char* require = configValue(&manifestConfig, "Require");
    if (!isSafeName(root, require)) {
      logLine("manifest refused. Require=%s\n", text(require).c_str());
    } else {
      std::string archive = joined(root, require);
      if (fetchToFile(releaseUrl(require).c_str(), archive.c_str(), nullptr, false, -1,
                      kPlanAttempts)) {
        zp_zip_decompress_folder(archive.c_str(), root);
        zp_file_remove(archive.c_str());
      }
    }
  }

  zp_sqlite_begin(db);
  readItems(stateDbPath.c_str(), localList);

  int64_t queued = 0;
  bool haveRelease = false;
  if (fetchToFile(releaseDbUrl.c_str(), tempDb.c_str(), nullptr, false, -1, kPlanAttempts)) {
    bool copied = encrypted
                      ? zp_decrypt_file(tempDb.c_str(), releaseCopy.c_str(), cipherKey(), false)
                      : zp_file_copy(tempDb.c_str(), releaseCopy.c_str(), nullptr, true);
    zp_file_remove(tempDb.c_str());
    haveRelease = copied && readItems(releaseCopy.c_str(), releaseList);
    if (!haveRelease) logLine("release database unreadable. path=%s\n", releaseCopy.c_str());
  }
  if (!haveRelease) e.planStatus = ZP_PLAN_NO_RELEASE_DB;

  while (haveRelease && zp_queue_size(releaseList) > 0) {
    zp_item* item = static_cast<zp_item*>(zp_queue_pop(releaseList));
    if (!item) continue;
    if (!acceptItem(item)) {
      logLine("item refused. path=%s md5=%s\n", text(item->path).c_str(), text(item->md5).c_str());
      freeItem(item);
      continue;
    }
    std::string installed = joined(root, item->path);
    if (freshInstall && item->require) {
      // Delivered by the archive only when it is really there; the archive reader skips
      // entries it cannot unpack whole.
      if (fileInPlace(installed, item->capacity)) {
        char error[ZP_SQLITE_ERROR_SIZE] = "";
        if (!writeItem(error, db, item->path, item->md5, nullptr, item->require, item->capacity,
                       item->usize, item->compress, item->extract))
          logLine("unzip error. update errmsg=%s file=%s\n", error, item->path);
        freeItem(item);
        continue;
      }
      queued += installRequired(db, item, progress);
      continue;
    }
    if (findItem(localList, item) && zp_file_find(installed.c_str())) {
      freeItem(item);
      continue;
    }
    if (!item->require) {
      zp_task* task = newTask(item, progress);
      if (zp_queue_push_back(e.waitQueue, task)) {
        queued += item->usize;
      } else {
        freeTask(task);
      }
      continue;
    }
    queued += installRequired(db, item, progress);
  }

  zp_sqlite_end(db);
  zp_sqlite_close(db);
  e.stateDb = nullptr;
  freeList(localList);
  freeList(releaseList);
  return queued > INT32_MAX ? INT32_MAX : int(queued);
}

}  // namespace

bool isSafeName(const char* localRoot, const char* name) {
  if (!name || !*name || name[0] == '/') return false;
  size_t length = strlen(name);
  if (zp_strlen(localRoot) + length + strlen(kTempSuffix) + 4 > kFormatLimit) return false;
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

void removeStaleFiles() {
  Engine& e = engine();
  // Without this run's release list every installed file would look stale: remove nothing.
  if (e.planStatus != ZP_PLAN_OK) return;
  const char* remote = configValue(&manifestConfig, "Remote");
  const char* local = configValue(&manifestConfig, "Local");
  if (!isSafeName(e.localRoot, remote) || !isSafeName(e.localRoot, local)) return;
  std::string releaseCopy = joined(e.localRoot, remote);
  std::string stateDbPath = joined(e.localRoot, local);
  zp_queue* stateList = zp_queue_create(e.waitLimit);
  zp_queue* releaseList = zp_queue_create(e.waitLimit);
  readItems(stateDbPath.c_str(), stateList);
  if (zp_file_find(releaseCopy.c_str()) && readItems(releaseCopy.c_str(), releaseList)) {
    while (zp_queue_size(stateList) > 0) {
      zp_item* item = static_cast<zp_item*>(zp_queue_pop(stateList));
      if (!item) continue;
      if (!findItem(releaseList, item)) {
        if (!isSafeName(e.localRoot, item->path) || isEngineFile(item->path)) {
          logLine("stale path refused. path=%s\n", text(item->path).c_str());
        } else {
          std::string installed = joined(e.localRoot, item->path);
          if (zp_file_find(installed.c_str())) zp_file_remove(installed.c_str());
        }
      }
      freeItem(item);
    }
  }
  freeList(stateList);
  freeList(releaseList);
}

}  // namespace zpupdate

using namespace zpupdate;

ZP_API int zpUpdate(const char* base_url, const char* local_root, zp_progress_callback progress,
                    bool encrypted) {
  Engine& e = engine();
  e.planStatus = ZP_PLAN_OK;
  char* url = zp_format_string("%supdate.xml?t=%d", base_url ? base_url : "", int(time(nullptr)));
  char* file = zp_format_string("%supdate.xml", local_root ? local_root : "");
  bool fetched = fetchToFile(url, file);
  int result = -1;
  if (!fetched) {
    // Nothing is loaded for this run: updateStart starts nothing and updateComplete stays false.
    e.planStatus = ZP_PLAN_NO_MANIFEST;
    e.manifestLoaded = false;
    e.loopFinished.store(false);
    e.completionDone.store(false);
  } else {
    result = planUpdate(file, local_root ? local_root : "", progress, encrypted);
    e.bytesTotal = result;
  }
  zp_free(url);
  zp_free(file);
  return result;
}

ZP_API int updatePlanStatus(void) { return engine().planStatus; }
