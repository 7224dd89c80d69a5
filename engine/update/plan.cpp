// Update planning: the manifest, the release's package database, the comparison with the
// installation, required files installed at once and the download tasks for the main loop.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/reserved.h"
#include "engine/update/run.h"
#include "platform/file_system.h"
#include "zephane/compress.h"
#include "zephane/des.h"
#include "zephane/files.h"
#include "zephane/md5.h"
#include "zephane/strings.h"

namespace engine::update {
namespace {

using common::freeItem;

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

// The names the engine keeps for itself in this run's installation folder.
common::EngineFileNames engineNames(const UpdateRun& run) {
  return {manifestValue(run, "Remote"), manifestValue(run, "Local"), manifestValue(run, "Require")};
}

// An item of a package database may be acted on only when its path stays inside the
// installation and its digest can name a package.
bool acceptItem(const UpdateRun& run, const common::EngineFileNames& names, const zp_item* item) {
  return isSafeName(run.localRoot, item->path) && isDigestText(item->md5) &&
         common::engineFileUse(item->path, names).empty() && item->capacity >= 0 &&
         item->usize >= 0;
}

// Queues the item for the main loop; returns the bytes queued.
int64_t queueItem(UpdateRun& run, zp_item* item) {
  Task* task = newTask(run, item);
  task->sha256 = signedDigest(run, item->md5);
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
int64_t installRequired(UpdateRun& run, zp_sqlite* db, zp_item* item) {
  std::string url = packageUrl(run, item);
  std::string installed = run.localRoot + item->path;
  PlanFetch what;
  what.digest = item->md5;
  what.gzip = item->compress != 0;
  what.size = item->capacity;
  what.attempts = kPlanAttempts;
  what.maxReceived = item->usize;
  const std::string* sha256 = signedDigest(run, item->md5);
  if (sha256 != nullptr) what.sha256 = sha256->c_str();
  FetchFailure failure;
  bool ok = fetchToFile(run, url, installed, what, &failure);
  if (!ok && failure.shaMismatch) {
    refuseRelease(run, std::string("the package of the required file ") + item->path +
                           " differs from the signed statement", url, installed);
    freeItem(item);
    return 0;
  }
  if (!ok) {
    run.log.line("zp_download error. url=%s path=%s\n", url.c_str(), installed.c_str());
    return queueItem(run, item);
  }
  if (!applyMode(installed, item->executable != 0))
    run.log.line("install mode error. fileName=%s errno=%d\n", installed.c_str(), errno);
  char error[ZP_SQLITE_ERROR_SIZE] = "";
  if (!common::recordItem(error, db, item))
    run.log.line("unzip error. local errmsg=%s file=%s\n", error, item->path);
  freeItem(item);
  return 0;
}

// On a first installation the required files come in one archive, unpacked into the folder.
// false when the release is refused: the archive is not the one its signed statement names.
bool unpackRequiredArchive(UpdateRun& run) {
  const char* require = manifestValue(run, "Require");
  if (!isSafeName(run.localRoot, require)) {
    run.log.line("manifest refused. Require=%s\n", text(require).c_str());
    return true;
  }
  const common::FileSeal& seal = run.trust.statement.archive;
  // A signed release without an archive has its required files fetched one by one, each checked.
  if (run.trust.required && !seal.present()) return true;
  std::string archive = run.localRoot + require;
  std::string url = releaseUrl(run, require);
  PlanFetch what;
  what.attempts = kPlanAttempts;
  // The maker writes no archive for a release without required files: a server without one has
  // answered. One the signed statement names must be there, and is asked for again.
  what.mayBeAbsent = !run.trust.required;
  what.maxReceived = run.trust.required ? seal.size : kArchiveBytes;
  if (run.trust.required) what.sha256 = seal.sha256.c_str();
  FetchFailure failure;
  if (fetchToFile(run, url, archive, what, &failure)) {
    zp_zip_decompress_folder(archive.c_str(), run.localRoot.c_str());
    zp_file_remove(archive.c_str());
  } else if (run.trust.required && (failure.shaMismatch || failure.overBound)) {
    refuseRelease(run, "the required-files archive " + url + " differs from the signed statement",
                  url, archive);
    return false;
  }
  return true;
}

void releaseUnreadable(UpdateRun& run, const std::string& releaseCopy, const std::string& why) {
  run.log.line("release database unreadable. path=%s reason=%s\n", releaseCopy.c_str(),
               why.c_str());
  recordFailure(run, ZP_FAIL_RELEASE_DB, 0, 0, 0, releaseUrl(run, manifestValue(run, "Remote")),
                releaseCopy);
}

// Fetches the release database, brings it home as releaseCopy (deciphered when it is
// enciphered) and opens it with reader; false when it cannot be had or is refused.
bool fetchRelease(UpdateRun& run, const char* remote, bool encrypted,
                  const std::string& releaseCopy, common::ReleaseReader* reader) {
  std::string tempDb = run.localRoot + "temp.sqlite";
  std::string url = releaseUrl(run, remote);
  FetchFailure failure;
  PlanFetch what;
  what.attempts = kPlanAttempts;
  what.maxReceived = kReleaseDbBytes;
  if (run.trust.required) {
    what.sha256 = run.trust.statement.database.sha256.c_str();
    what.maxReceived = run.trust.statement.database.size;
  }
  if (!fetchToFile(run, url, tempDb, what, &failure)) {
    if (run.trust.required && (failure.shaMismatch || failure.overBound)) {
      refuseRelease(run, "the release database " + url + " differs from the signed statement", url,
                    tempDb);
      return false;
    }
    recordFailure(run, failure.notWritable ? ZP_FAIL_NOT_WRITABLE : ZP_FAIL_RELEASE_DB,
                  failure.code, failure.status, failure.error, url, tempDb);
    return false;
  }
  bool copied = encrypted
                    ? zp_decrypt_file(tempDb.c_str(), releaseCopy.c_str(), cipherKey(run), false)
                    : zp_file_copy(tempDb.c_str(), releaseCopy.c_str(), nullptr, true);
  zp_file_remove(tempDb.c_str());
  std::string why = copied ? "" : "cannot be copied";
  if (copied && reader->open(releaseCopy.c_str(), &why)) return true;
  releaseUnreadable(run, releaseCopy, why);
  return false;
}

// stat of files below one root, one folder after another: release files come folder by folder,
// so the folder is looked up once for all its files rather than the whole path for each. It also
// tells when nothing can stand in a file's way (see clearWay), which spares that check for
// almost every file.
class FolderStat {
 public:
  enum class Found {
    kEntry,    // something is there: its status is filled in
    kNothing,  // nothing is there, and nothing but folders lies on the way to it
    kUnknown,  // the way holds something else, or could not be looked at
  };

  explicit FolderStat(const std::string& root) : root_(root) {}
  FolderStat(const FolderStat&) = delete;
  FolderStat& operator=(const FolderStat&) = delete;

  // The status of root + relative (following a link, as stat does).
  Found stat(const char* relative, PlatformFileStatus* st) {
    const char* slash = std::strrchr(relative, '/');
    std::string_view folder(relative, slash != nullptr ? size_t(slash - relative) : 0);
    if (!looked_ || folder != folderName_) lookAt(folder);
    if (!folder_.isOpen()) return folderMissing_ ? Found::kNothing : Found::kUnknown;
    if (folder_.status(slash != nullptr ? slash + 1 : relative, true, st)) return Found::kEntry;
    return errno == ENOENT ? Found::kNothing : Found::kUnknown;
  }

 private:
  void lookAt(std::string_view folder) {
    looked_ = true;
    folderName_.assign(folder);
    std::string path = root_ + folderName_;
    folderMissing_ = false;
    if (folder_.open(path.empty() ? "." : path, PlatformFolder::Use::kLookUp, true)) return;
    // The folder is not there as a folder. When a folder above it is simply missing and every
    // one above that is a folder, nothing is in the way of any file below: it is made fresh.
    // Only that is worth knowing here; anything else is for clearWay to sort out.
    for (size_t end = folderName_.find('/');; end = folderName_.find('/', end + 1)) {
      PlatformFileStatus st;
      if (!platformStatus(root_ + folderName_.substr(0, end), &st)) {
        folderMissing_ = errno == ENOENT;
        return;
      }
      if (st.kind != PlatformFileKind::kFolder || end == std::string::npos) return;
    }
  }

  std::string root_;
  std::string folderName_;
  bool looked_ = false;
  bool folderMissing_ = false;
  PlatformFolder folder_;
};

// An unreadable state database would make every file look missing (or, of another layout, be
// read wrong): it is set aside with what SQLite keeps beside it, and a new one is built from the
// files in place. Returns true when it was set aside.
bool setAsideStateDatabase(UpdateRun& run, const std::string& stateDbPath) {
  std::string why = common::stateDatabaseProblem(stateDbPath.c_str());
  if (why.empty()) return false;
  char* stamp = zp_date_time("YMDHFS");
  std::string aside = stateDbPath + common::kSetAsideSuffix + (stamp != nullptr ? stamp : "0");
  zp_free(stamp);
  bool moved = true;
  for (const char* companion : {"", "-journal", "-wal", "-shm"}) {
    std::string from = stateDbPath + companion;
    PlatformFileStatus st;
    if (!platformLinkStatus(from, &st)) continue;
    if (!platformRename(from, aside + companion)) moved = false;
  }
  run.log.line("state database unreadable. path=%s reason=%s aside=%s moved=%d\n",
               stateDbPath.c_str(), why.c_str(), aside.c_str(), moved ? 1 : 0);
  return moved;
}

// A file that is the release's in all but its mode gets the mode; its state row is brought up
// to the release's when the two differ in what the file table says.
// A copy of a row that a reader lent.
common::ItemRecord ownedCopy(const zp_item* row) {
  common::ItemRecord copy(common::copyItem(row));
  if (!copy) throw std::bad_alloc();
  return copy;
}

// What the installation's state recorded of a path: its entry's texts in RecordedPaths.
struct Recorded {
  const char* md5;
  const char* fileMd5;
  bool executable;
};

Recorded recordedOf(const char* texts) {
  const char* fileMd5 = common::PathTable::next(texts);
  return {texts, fileMd5, *common::PathTable::next(fileMd5) == '1'};
}

void keepInPlace(UpdateRun& run, zp_sqlite* db, const zp_item* item, const Recorded& state,
                 const PlatformFileStatus& st, const std::string& installed) {
  if (!modeMatches(st.mode, item->executable != 0) &&
      !applyMode(installed, item->executable != 0)) {
    run.log.line("install mode error. fileName=%s errno=%d\n", installed.c_str(), errno);
  }
  if (state.executable == (item->executable != 0) && zp_strcmp(state.fileMd5, item->fileMd5))
    return;
  char error[ZP_SQLITE_ERROR_SIZE] = "";
  if (!common::recordItem(error, db, item))
    run.log.line("unzip error. update errmsg=%s file=%s\n", error, item->path);
}

// Records a file found in place and proved to be the release's (delivered by the archive, or
// kept while the state was rebuilt).
void recordInPlace(UpdateRun& run, zp_sqlite* db, const zp_item* item) {
  std::string installed = run.localRoot + item->path;
  if (!applyMode(installed, item->executable != 0))
    run.log.line("install mode error. fileName=%s errno=%d\n", installed.c_str(), errno);
  char error[ZP_SQLITE_ERROR_SIZE] = "";
  if (!common::recordItem(error, db, item))
    run.log.line("unzip error. update errmsg=%s file=%s\n", error, item->path);
}

int planFromManifest(UpdateRun& run, const char* manifestPath, const char* localRoot,
                     bool encrypted) {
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
  run.log.open(run.settings.logPath);
  run.log.line("Launcher version 1.6.4\n\n");
  if (!manifestMatchesStatement(run)) {
    run.manifestLoaded = false;
    return 0;
  }
  // A state that cannot be read is rebuilt by checking the files in place, not by fetching them
  // all again; the required-files archive is for installations that have nothing yet.
  const bool rebuild = setAsideStateDatabase(run, stateDbPath);
  const bool freshInstall = !rebuild && !zp_file_find(stateDbPath.c_str());

  common::Connection connection(zp_sqlite_open(stateDbPath.c_str()));
  zp_sqlite* db = connection.get();
  if (!db) {
    run.planStatus = ZP_PLAN_NO_STATE_DB;
    recordFailure(run, ZP_FAIL_STATE_DB, 0, 0, 0, "", stateDbPath);
    return 0;
  }
  run.stateDb = db;

  // Made on every run, not only on the first: a state file left without its table (a run killed
  // right after creating it) would otherwise never record anything again.
  common::createItemTable(db);
  if (freshInstall && !unpackRequiredArchive(run)) {
    run.manifestLoaded = false;
    return 0;
  }

  zp_sqlite_begin(db);
  // What the state records is kept by path alone, compactly; the release's rows are then read
  // one at a time against it, so that neither list is held whole.
  RecordedPaths recorded;
  recorded.reserve(size_t(common::itemListCapacity(stateDbPath.c_str())));
  bool stateCut = false;
  int64_t stateRows = 0;
  common::visitItems(stateDbPath.c_str(), [&](const zp_item& row) {
    if (++stateRows > common::kItemListCapacity) {
      stateCut = true;
      return false;
    }
    recorded.add(row.path, {row.md5, row.fileMd5, row.executable != 0 ? "1" : "0"});
    return true;
  });

  int64_t queued = 0;
  common::ReleaseReader release;
  bool haveRelease = fetchRelease(run, remote, encrypted, releaseCopy, &release);
  if (haveRelease && !loadPackageList(run)) haveRelease = false;
  const bool releaseCut = haveRelease && release.rowCount() > common::kItemListCapacity;
  if (haveRelease && (releaseCut || stateCut)) {
    // Part of a list would make the rest look stale.
    run.log.line("release refused: more than %d files. path=%s\n", common::kItemListCapacity,
                 (releaseCut ? releaseCopy : stateDbPath).c_str());
    recordFailure(run, ZP_FAIL_RELEASE_DB, 0, 0, 0, releaseUrl(run, remote), releaseCopy);
    haveRelease = false;
  }

  // Each release file is in place (one stat tells, against the state's row), to be proved by its
  // digest (delivered by the archive, or found while the state is rebuilt), or to be fetched.
  std::vector<common::ItemRecord> toCheck, toFetch;
  // The items of toFetch (by index) where something other than their old file may stand.
  std::vector<size_t> inTheWay;
  size_t inPlaceCount = 0, accepted = 0;
  int64_t taken = 0;
  const auto checkStart = std::chrono::steady_clock::now();
  const common::EngineFileNames names = engineNames(run);
  std::string installed;
  FolderStat folders(root);
  auto place = [&](const zp_item& row) {
    ++taken;
    const zp_item* item = &row;
    if (!acceptItem(run, names, item)) {
      run.log.line("item refused. path=%s md5=%s\n", item->path, item->md5);
      return true;
    }
    ++accepted;
    run.figures.filesInRelease.fetch_add(1);
    installed.assign(root).append(item->path);
    PlatformFileStatus st;
    const FolderStat::Found found = folders.stat(item->path, &st);
    bool inPlace = found == FolderStat::Found::kEntry && st.kind == PlatformFileKind::kRegular &&
                   st.size == item->capacity;
    const bool prove = rebuild || (freshInstall && item->require);
    if (inPlace && prove) {
      toCheck.push_back(ownedCopy(item));
      return true;
    }
    if (const char* state = inPlace && !prove ? recorded.find(item->path) : nullptr;
        state != nullptr && zp_strcmp(recordedOf(state).md5, item->md5)) {
      keepInPlace(run, db, item, recordedOf(state), st, installed);
      ++inPlaceCount;
      return true;
    }
    toFetch.push_back(ownedCopy(item));
    if (found == FolderStat::Found::kUnknown ||
        (found == FolderStat::Found::kEntry && st.kind == PlatformFileKind::kFolder)) {
      inTheWay.push_back(toFetch.size() - 1);
    }
    return true;
  };
  if (haveRelease) {
    std::string why;
    std::vector<std::string> refused;
    bool read = release.visit(place, &why, &refused);
    for (const std::string& row : refused) run.log.line("item refused. %s\n", row.c_str());
    if (!read) {
      releaseUnreadable(run, releaseCopy, why);
      haveRelease = false;
    } else if (taken == 0 && !common::isMarkedEmpty(releaseCopy.c_str())) {
      // An empty release removes every installed file; only one made empty on purpose may.
      run.log.line("release refused: it holds no file and is not marked as empty on purpose; "
                   "nothing is removed. path=%s\n", releaseCopy.c_str());
      recordFailure(run, ZP_FAIL_RELEASE_DB, 0, 0, 0, releaseUrl(run, remote), releaseCopy);
      haveRelease = false;
    }
    if (!haveRelease) {
      toCheck.clear();
      toFetch.clear();
      inTheWay.clear();
    }
  }
  if (!haveRelease && run.planStatus == ZP_PLAN_OK) run.planStatus = ZP_PLAN_NO_RELEASE_DB;
  if (haveRelease) {
    // %llu rather than %zu: the format check of Windows' printf knows no 'z'.
    run.log.line("in place check. files=%llu in_place=%llu seconds=%.3f\n",
                 static_cast<unsigned long long>(accepted),
                 static_cast<unsigned long long>(inPlaceCount),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - checkStart)
                     .count());
  }

  std::vector<const zp_item*> checked;
  for (const common::ItemRecord& item : toCheck) checked.push_back(item.get());
  std::vector<FileCheck> results = checkFiles(root, checked);
  for (size_t i = 0; i < toCheck.size(); ++i) {
    if (results[i] == FileCheck::kSame) {
      recordInPlace(run, db, toCheck[i].get());
    } else {
      run.log.line("file differs from the release. path=%s\n", toCheck[i]->path);
      toFetch.push_back(std::move(toCheck[i]));
    }
  }

  // A signed release vouches for every package it needs: one it does not name is not taken, and
  // nothing of the release is then touched.
  if (run.trust.required) {
    for (const common::ItemRecord& item : toFetch) {
      if (signedDigest(run, item->md5) != nullptr) continue;
      refuseRelease(run, std::string("the package of ") + item->path +
                             " is not in the signed package list", packageUrl(run, item.get()),
                    "");
      toFetch.clear();
      break;
    }
  }

  // What the last release left where this one puts a file of another kind goes first, so that
  // every file can take its place.
  if (!toFetch.empty() && !inTheWay.empty()) {
    ReleasedPaths released([&](common::PathTable* paths) {
      common::ReleaseReader again;
      std::string why;
      return again.open(releaseCopy.c_str(), &why) &&
             again.visit(
                 [&](const zp_item& row) {
                   if (acceptItem(run, names, &row)) paths->add(row.path);
                   return true;
                 },
                 &why, nullptr);
    });
    // The rest have their way clear: nothing, or their own old file, is where they go.
    size_t kept = 0, next = 0;
    for (size_t i = 0; i < toFetch.size(); ++i) {
      const bool check = next < inTheWay.size() && inTheWay[next] == i;
      next += check ? 1 : 0;
      if (check && !clearWay(run, toFetch[i]->path, released, recorded)) continue;
      if (kept != i) toFetch[kept] = std::move(toFetch[i]);
      ++kept;
    }
    toFetch.resize(kept);
  }

  if (!makeTaskRoom(run, toFetch.size())) {
    run.log.line("update error: out of memory\n");
    run.planStatus = ZP_PLAN_NO_MEMORY;
    run.manifestLoaded = false;
    toFetch.clear();
  }
  for (common::ItemRecord& item : toFetch) {
    if (run.planStatus == ZP_PLAN_UNTRUSTED) break;
    zp_item* owned = item.release();
    queued += owned->require ? installRequired(run, db, owned) : queueItem(run, owned);
  }

  zp_sqlite_end(db);
  connection.close();
  run.stateDb = nullptr;
  if (run.planStatus == ZP_PLAN_UNTRUSTED) {
    run.manifestLoaded = false;  // nothing of a refused release may start
    return 0;
  }
  if (haveRelease) removeForeignPartials(run);
  return queued > INT32_MAX ? INT32_MAX : int(queued);
}

}  // namespace

bool isEngineFile(const UpdateRun& run, const char* path) {
  // Names the engine keeps for itself inside the installation folder: no release item may
  // overwrite them. That includes every name ending in the download suffix, which another item's
  // package is streamed into: renaming such an item into place would swap a file under a running
  // download and install the wrong bytes. The download folder and the folder lock are the
  // engine's too.
  return !common::engineFileUse(path != nullptr ? path : "", engineNames(run)).empty();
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
  run.log.flush();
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
  run.progress = progress;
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
  if (!acceptStatement(run, base, root)) return noPlan(run);
  FetchFailure failure;
  PlanFetch what;
  what.maxReceived = kManifestBytes;
  what.timeoutSeconds = kManifestSeconds;
  what.connectSeconds = run.connectTimeout > 0 ? run.connectTimeout : kFirstConnectSeconds;
  if (run.trust.required) {
    // Fetched beside its place, and put there only once the whole release is accepted.
    const common::FileSeal& seal = run.trust.statement.manifest;
    what.sha256 = seal.sha256.c_str();
    what.maxReceived = seal.size;
    file += kTempSuffix;
  }
  if (!fetchToFile(run, url, file, what, &failure)) {
    if (run.trust.required && (failure.shaMismatch || failure.overBound)) {
      refuseRelease(run, "update.xml at " + base + " differs from the signed statement", url,
                    root + "update.xml");
      return noPlan(run);
    }
    run.planStatus = failure.notWritable ? ZP_PLAN_NOT_WRITABLE : ZP_PLAN_NO_MANIFEST;
    recordFailure(run, failure.notWritable ? ZP_FAIL_NOT_WRITABLE : ZP_FAIL_MANIFEST, failure.code,
                  failure.status, failure.error, url, file);
    return noPlan(run);
  }
  // The manifest made the folder: lock it before anything else is written there.
  if (missing && !lockFolder(run, root, &missing)) return noPlan(run);
  if (run.trust.required) run.trust.manifestFetched = file;
  run.bytesTotal = planFromManifest(run, file.c_str(), root.c_str(), encrypted);
  settleStatement(run);
  run.log.flush();  // what planning found is there to read before anything else runs
  if (!run.manifestLoaded) run.folderLock.release();  // no main loop will end this update
  return run.bytesTotal;
}

}  // namespace engine::update
