// One update run: everything an update needs, from zpUpdate to the last installed file, in one
// object that is handed to each step. The exported functions (zephane/update.h) drive the one
// instance the process has; nothing below reaches for it on its own.
//
// Threads: zpUpdate (planning) and updateComplete run on the host's thread; the main loop on its
// own thread owns the queues' moves, the installs and the state database; download workers only
// fill their task's temporary file and set the task's atomics. A task is touched by one thread at
// a time: the queue it sits in, or the worker it was handed to, says which.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/common/config.h"
#include "engine/common/log.h"
#include "engine/common/path_table.h"
#include "engine/common/statement.h"
#include "engine/common/store.h"
#include "platform/platform.h"
#include "runtime/file_kit.h"
#include "zephane/queue.h"
#include "zephane/sqlite.h"
#include "zephane/thread.h"
#include "zephane/update.h"

namespace engine::update {

struct UpdateRun;

// Seconds a package transfer may receive nothing before it is abandoned, when neither the host
// nor the launch configuration says.
inline constexpr int kDefaultStallSeconds = 30;

// The lock file that keeps a second update out of an installation folder.
inline constexpr const char* kLockName = "update.lock";

// The folder inside the installation where packages are fetched (and partial ones are kept for
// the next attempt or run), with a trailing slash.
inline constexpr const char* kDownloadFolder = ".zpdownload/";

// Packages of at least this many bytes keep what arrived of a transfer that broke off. A smaller
// one costs at most seconds of a slow link to fetch again, while keeping what arrives writes every
// package a second time.
inline constexpr int64_t kResumableBytes = 1024 * 1024;
// Files of at least this many bytes start on their way to the disk when closed; smaller ones are
// left to the sync once a second, which takes them together.
inline constexpr int64_t kWritebackBytes = 64 * 1024;

// The suffix of the temporary file a package is streamed into, beside its target.
inline constexpr const char* kTempSuffix = ".zpdl";

// What a failed attempt says about the next one.
enum class Failure {
  kTransient,    // time-outs, dropped connections, server errors: try again later
  kPersistent,   // the server's answer was wrong (4xx, digest, size): a bounded number of tries
  kNotWritable,  // the installation folder refused the file (full disk, no access): stop now
  kCancelled,    // the update is being stopped
  kUntrusted,    // whole and of its size, but not the file the signed statement vouches for
};

// What a task needs and leaves once it is dispatched: its paths and its last attempt. Made when
// the task is first handed to a worker (prepareTransfer), so that the tasks still waiting, which
// may be hundreds of thousands, hold none of it.
struct TaskTransfer {
  std::string localPath;  // localRoot + item path
  // The worker streams the package into this file in the download folder (for a plain package
  // it is the partial itself); the installer renames it into place.
  std::string tempPath;
  // The package as received so far, kept across attempts and runs; named by the package's digest
  // and the item's path, so that a later run finds it again. Empty for a package too small to be
  // worth resuming.
  std::string partialPath;
  // Whether the worker put its checked file in place, and the rename's error when it did not
  // (the file is then still at tempPath).
  bool placed = false;
  int placeErrno = 0;
  bool fetchedBefore = false;  // an attempt of this update has run (worker only)
  // Set by the worker when the package arrived whole with the right digest but could not be
  // unpacked; the installer then logs it and queues the task again.
  int unpackResult = 0;
  // The last failed attempt, written by the worker before it publishes the failed state.
  Failure lastFailure = Failure::kTransient;
  int lastCode = 0;
  long lastStatus = 0;
  int lastErrno = 0;
  std::string lastReason;  // in a few words, for the host
  // Written by the worker while the main loop's statistics tick may print them: atomic.
  std::atomic<int64_t> startTime{0};    // seconds since 1970, start of the current attempt
  std::atomic<int64_t> timeOut{0};      // seconds allowed; after the transfer, the time it ended
  std::atomic<float> speedSnapshot{0};  // the speed estimate when the transfer ended
  std::atomic<int32_t> attempts{0};
  // Failed attempts in a row, and the tick before which the task is not dispatched again.
  int failures = 0;
  uint32_t notBeforeTick = 0;
};

// One background download: created pending by planning, dispatched by the main loop, filled by
// a download worker, installed (or queued again) by the main loop.
struct Task {
  UpdateRun* run = nullptr;
  zp_item* item = nullptr;  // owned
  std::atomic<int> state{ZP_TASK_PENDING};
  zp_thread* worker = nullptr;  // set by the main loop before the worker reads it
  std::unique_ptr<TaskTransfer> transfer;  // null until the task is first dispatched
  // SHA-256 the signed statement gives the package (lower-case hex), in the run's package list;
  // null when the release is not authenticated.
  const std::string* sha256 = nullptr;
};

// A pooled worker's mailbox (new loop). The main loop sets task; the worker clears it when its
// transfer ends. The condition wakes an idle worker as soon as a task arrives.
struct WorkerSlot {
  UpdateRun* run = nullptr;
  zp_thread* worker = nullptr;
  std::atomic<Task*> task{nullptr};
  std::mutex mutex;
  std::condition_variable wake;
};

// Holds a pool thread's own lock for a scope, released on every way out (a thread must never
// end holding it: the main loop destroys the record of a thread it stops).
class ThreadLock {
 public:
  ThreadLock(zp_queue* pool, zp_thread* thread) : pool_(pool), thread_(thread) {
    zp_thread_lock(pool_, thread_);
  }
  ~ThreadLock() { zp_thread_unlock(pool_, thread_); }
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;

 private:
  zp_queue* pool_;
  zp_thread* thread_;
};

// What a host sets before zpUpdate; kept from one run to the next.
struct UpdateSettings {
  int loop = ZP_LOOP_LAUNCH;
  bool cipherKeySet = false;
  std::string cipherKey;
  std::string logPath = "Launcher.txt";
  zp_online_check onlineCheck = nullptr;
  int attemptBound = 10;
  int stallTimeout = 0;  // 0: the launch configuration's, else kDefaultStallSeconds
  zp_attempt_callback attemptCallback = nullptr;
  bool trustedKeysSet = false;  // else the launch configuration's "trustedKeys"
  std::string trustedKeys;
};

// What a signed release statement vouches for, once it is accepted (trust.cpp). Written by
// planning only; the workers read a task's copy of its digest.
struct Trust {
  bool required = false;       // a trusted key is set: nothing unsigned is installed
  bool authenticated = false;  // this run's statement was accepted
  common::Statement statement;
  std::string statementText;   // as served, kept in the installation once the release is taken
  std::string manifestFetched; // where update.xml waits until the release is accepted
  std::unordered_map<std::string, std::string> packages;  // MD5 -> SHA-256
  // Why the release was refused, "" when it was not; the first refusal stays. A fixed array, so
  // that what updateRefusal handed out stays valid while the main loop may write it.
  char refusal[1024] = "";
  std::mutex refusalMutex;
};

// Arrival rate of bytes over the last few seconds, from samples of a growing count taken by the
// main loop; read from any thread.
class RateMeter {
 public:
  void reset();
  void sample(int64_t total);  // a sample at most every 200 ms is kept
  double perSecond() const;

 private:
  static constexpr int kSamples = 16;  // 16 x 200 ms: about three seconds
  mutable std::mutex mutex_;
  int64_t millis_[kSamples] = {};
  int64_t totals_[kSamples] = {};
  int count_ = 0;
  int next_ = 0;
};

// The figures updateSnapshot reports; written by planning and the main loop, read by the host.
struct Figures {
  std::atomic<int64_t> filesInRelease{0};
  std::atomic<int64_t> filesQueued{0};
  std::atomic<int64_t> filesDone{0};
  std::atomic<int64_t> bytesQueued{0};
  std::atomic<int64_t> bytesInstalled{0};
  std::atomic<int64_t> bytesReceived{0};
  std::atomic<int64_t> bytesResumed{0};
  std::atomic<int32_t> transfers{0};
  RateMeter rate;
  void reset();
};

// Files renamed into place wait here until the disk holds them; only then are their state rows
// written and committed, so that a committed row never names a file a power cut could undo. The
// disk is synced off the main loop, about once a second, so installing never waits for it.
// Main loop only, except that the sync thread reads syncingFolders, writes the rows of syncing
// into the state database (which the main loop leaves alone until it joins the thread) and sets
// syncFailed and synced.
struct DurableRows {
  // Copies, since a task's item goes with the task.
  std::vector<common::ItemRecord> installed;  // renamed since the running sync started
  std::vector<std::string> folders;           // the folders they were renamed into
  std::vector<common::ItemRecord> syncing;    // covered by the running sync
  std::vector<std::string> syncingFolders;
  std::thread sync;
  std::atomic<bool> synced{false};
  bool syncFailed = false;  // written by the sync thread before synced
  int64_t lastSyncMillis = 0;
  ~DurableRows();
};

struct UpdateRun {
  UpdateSettings settings;
  common::Log log;

  // The manifest and the values read from it.
  zp_config manifest{};
  std::string release;  // "publishVersion"
  std::string cdnBase;  // "cdnURL"
  int versionType = 0;
  int runLimit = 0;
  int waitLimit = 0;
  int connectTimeout = 0;
  int downloadTimeout = 0;
  int attemptLimit = 0;
  std::atomic<float> speedEstimate{300.0f};
  int stallSeconds = 30;  // the setting, the launch configuration's or the default
  Figures figures;
  bool pooled = false;
  WorkerSlot* slots = nullptr;
  int slotCount = 0;

  zp_queue* waitQueue = nullptr;   // wq
  zp_queue* runQueue = nullptr;    // rq
  zp_queue* retryQueue = nullptr;  // uq
  zp_queue* spareQueue = nullptr;  // sq
  zp_queue* threads = nullptr;     // tp, a thread pool

  zp_thread* mainLoopThread = nullptr;
  std::atomic<bool> loopFinished{false};
  std::atomic<bool> completionDone{false};
  std::atomic<int64_t> bytesDone{0};
  int bytesTotal = 0;
  std::string localRoot;
  int64_t lastTickTime = 0;
  zp_sqlite* stateDb = nullptr;
  bool manifestLoaded = false;
  int planStatus = ZP_PLAN_OK;
  double loopCpuSeconds = 0;
  int64_t loopSleeps = 0;  // how often it slept waiting for its workers, for benchmarks
  zp_finish_callback finish = nullptr;
  // Told of each file the run installs: the callback of the zpUpdate call that planned it.
  zp_progress_callback progress = nullptr;
  DurableRows durable;
  Trust trust;
  // Held from planning to the end of the update, so that one installation folder has one update.
  zp::FileLock folderLock;

  // How the main loop goes (ZP_RUN_*), and the host's request to end it. Transfers watch
  // cancelTransfers and give up at once.
  std::atomic<int> runStatus{ZP_RUN_IDLE};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> cancelTransfers{false};
  bool failing = false;  // main loop only: a failure ended the update, finish what runs
  // What ended the update; written by planning or the main loop, read by the host.
  std::mutex failureMutex;
  zp_update_failure failure{};

  // The answer of the online check, asked at most every quarter second (main loop only).
  uint32_t onlineCheckedAt = 0;
  bool onlineAnswer = false;
  bool onlineChecked = false;

  // Workers announce a finished attempt here so that the main loop need not spin.
  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  bool wakePending = false;
  // The host waits here for the main loop's end (updateWait) instead of polling for it.
  std::mutex endMutex;
  std::condition_variable endCv;
  // Held by the old loop's dispatch across starting a download thread and recording it, so the
  // thread never reads its identity before it is there.
  std::mutex dispatchMutex;
};

// The process's one run, which the exported functions drive.
UpdateRun& theRun();

// ---- run.cpp ----
// Records what ended the update (the first failure wins until the next zpUpdate).
void recordFailure(UpdateRun& run, int kind, int transferCode, long httpStatus, int systemError,
                   const std::string& url, const std::string& path);
void clearFailure(UpdateRun& run);
// Loads the manifest at path and resets every queue and counter for the run that follows; false
// when memory for the run's lists could not be had (nothing may start then).
bool loadManifest(UpdateRun& run, const char* manifestPath, const char* localRoot);
// Makes the wait and retry queues hold at least tasks tasks ("maxWaitDownload" is their least
// size, never a cut of the release); only while they are empty. false when memory ran out.
bool makeTaskRoom(UpdateRun& run, size_t tasks);
// Releases the manifest configuration and forgets its values.
void releaseManifest(UpdateRun& run);
// Frees the four queues with every task still in them, the thread pool when it is empty and the
// pooled workers' slots: what one run sets up and the next must not find.
void releaseRunQueues(UpdateRun& run);
// The key text of enciphered release databases: the host's setting, else the launch
// configuration's.
const char* cipherKey(const UpdateRun& run);
// The manifest's value for key, or NULL.
const char* manifestValue(const UpdateRun& run, const char* key);
// Where the release serves the package of item.
std::string packageUrl(const UpdateRun& run, const zp_item* item);
// True for the errors with which a folder refuses a file for good (full disk, no access, a
// read-only file system, a name too long): trying again cannot help.
bool refusedByFolder(int error);

// ---- plan.cpp ----
// First half of an update: the manifest, the databases, required files and the task list.
int planRun(UpdateRun& run, const char* baseUrl, const char* localRoot,
            zp_progress_callback progress, bool encrypted);
// True when name is a plain relative path that stays inside the installation folder and
// localRoot + name (plus a temporary suffix) is within the formatting limit.
bool isSafeName(const std::string& localRoot, const char* name);
// True when md5 is 32 hexadecimal digits.
bool isDigestText(const char* md5);
// Names the engine keeps for itself inside the installation folder.
bool isEngineFile(const UpdateRun& run, const char* path);

// ---- digest.cpp ----
enum class FileCheck { kSame, kDiffers, kMissing };
// Whether the file at path is the release's file of item: its size, and its own digest when the
// release gives one, else the digest of its package made again as the maker makes it. kMissing
// when it cannot be read.
FileCheck checkFile(const std::string& path, const zp_item* item);
// Told after each checked file, on the checking threads (possibly several at once): files and
// bytes checked so far.
using CheckProgress = std::function<void(int64_t files, int64_t bytes)>;
// checkFile of root + each item's path, on every core; results in the items' order.
std::vector<FileCheck> checkFiles(const std::string& root, const std::vector<const zp_item*>& items,
                                  const CheckProgress& progress = nullptr);

// ---- stale.cpp ----
void removeStaleFiles(UpdateRun& run);
// The paths the installation's state records, each with three texts: the package's md5, the
// file's own md5 and "1" or "0" for executable.
using RecordedPaths = common::PathTable;
// The paths of the release being installed, read again from its database when first asked:
// only clearing the way of a file needs them, and most updates never do.
class ReleasedPaths {
 public:
  // load fills the table, false when the paths cannot be read.
  explicit ReleasedPaths(std::function<bool(common::PathTable*)> load) : load_(std::move(load)) {}
  // The paths, or nullptr when they cannot be had.
  const common::PathTable* get() {
    if (!asked_) {
      asked_ = true;
      loaded_ = load_(&paths_);
    }
    return loaded_ ? &paths_ : nullptr;
  }

 private:
  std::function<bool(common::PathTable*)> load_;
  common::PathTable paths_;
  bool asked_ = false;
  bool loaded_ = false;
};
// What a user kept where a release now needs the name is moved aside under the name followed by
// this suffix (and "-2", "-3" ... when that is taken).
inline constexpr const char* kKeptSuffix = ".zpkept";
// Makes room for the release's file at path (relative) before it is fetched: a file of the old
// release where a folder must be, or a folder where the file must be, with the old release's
// files in it, is removed (with the folders that leaves empty); a user's own file or folder
// there is moved aside and logged. false when the way cannot be cleared (the item is not
// installed then).
bool clearWay(UpdateRun& run, const std::string& path, ReleasedPaths& released,
              const RecordedPaths& recorded);

// ---- partials.cpp ----
// The download folder's name for a package: digest and a hash of the item's path.
std::string partialKey(const zp_item* item);
// Where a package's files lie in the download folder of the installation at root, without their
// suffixes: one of 256 subfolders (the key's last two digits) and the key. Eight transfers
// creating and removing files in one folder would wait for each other on its lock.
std::string partialStem(const std::string& root, const zp_item* item);
// Removes from the download folder every partial no queued task will take up.
void removeForeignPartials(UpdateRun& run);
// The download folder once the update is complete (only when nothing is left in it).
void removeDownloadFolder(UpdateRun& run);

// ---- workers.cpp ----
// How the last attempt of a failed fetchToFile went.
struct FetchFailure {
  int code = 0;
  long status = 0;
  bool notWritable = false;  // the file could not be written or put in place
  // The body was not the file asked for: of another SHA-256, or longer than its bound.
  bool shaMismatch = false;
  bool overBound = false;
  int error = 0;             // errno then
};
// What planning fetches and how.
struct PlanFetch {
  const char* digest = nullptr;  // MD5 of the body as received; NULL: any
  const char* sha256 = nullptr;  // SHA-256 of the body as received; NULL: not checked
  bool gzip = false;             // inflate the body into the file
  int64_t size = -1;             // bytes the file must get; -1: any
  int attempts = 1;
  int64_t maxReceived = -1;      // a longer body fails at once; -1: no bound
  int timeoutSeconds = -1;       // bound of each attempt; -1: the manifest's download time-out
  int connectSeconds = -1;       // -1: the manifest's connection time-out
  bool mayBeAbsent = false;      // a 404 or 410 ends the attempts: the release has no such file
};
// Fetches url to path whole: streamed to a temporary file beside it and renamed into place. A
// failure's last attempt goes to *failure.
bool fetchToFile(UpdateRun& run, const std::string& url, const std::string& path,
                 const PlanFetch& what, FetchFailure* failure = nullptr);
void* downloadTask(void* block);
void* pooledWorker(void* block);
void noExit(void* block);
void wakeMainLoop(UpdateRun& run);

// ---- install.cpp ----
void installTask(Task* task, int bytesTotal, bool pooledLoop);
// The mode the release wants for a file: 0755 for an executable, else 0644 (less the process's
// umask once applied).
unsigned installMode(bool executable);
// Gives the file at path that mode. false (errno set) when the system refused.
bool applyMode(const std::string& path, bool executable);
// On the download worker, once its file is checked: renames tempPath to localPath, making the
// folders it needs when they are missing, and notes the outcome in placed and placeErrno.
void placeFetched(TaskTransfer& transfer);
// Whether a file of this mode has the execute bit the release wants for it.
bool modeMatches(unsigned mode, bool executable);
void installTaskExit(void* block);  // the old loop's exit callback

// ---- trust.cpp ----
// Sets up this run's trust from the host's keys (else the launch configuration's) and, when a key
// is trusted, fetches base + "release.json" and accepts it only when a trusted key signed it, it
// has not expired and it is not older than the statement the installation last accepted. false
// when the release is refused (the refusal recorded): nothing may be fetched then.
bool acceptStatement(UpdateRun& run, const std::string& base, const std::string& root);
// Records why the release is refused: failure ZP_FAIL_UNTRUSTED, the reason logged and kept for
// updateRefusal, and during planning the plan status ZP_PLAN_UNTRUSTED.
void refuseRelease(UpdateRun& run, const std::string& why, const std::string& url,
                   const std::string& path, bool planning = true);
// After the manifest was loaded: false (refused) unless it names the release and database the
// statement vouches for.
bool manifestMatchesStatement(UpdateRun& run);
// Fetches the release's package list and checks it against the statement; false when refused.
bool loadPackageList(UpdateRun& run);
// The SHA-256 the statement gives the package of md5, or NULL when it gives none.
const std::string* signedDigest(const UpdateRun& run, const char* md5);
// At the end of planning: an accepted release's update.xml takes its place and the statement is
// kept as the installation's; a refused one's fetched update.xml goes.
void settleStatement(UpdateRun& run);

// ---- durable.cpp ----
// A file of item was just renamed to path; its row is recorded once the disk holds it.
void noteInstalled(UpdateRun& run, const zp_item* item, const std::string& path);
// Records and commits the rows of the files the disk is known to hold, and starts syncing the
// ones installed since, at most about once a second. force (the loop's end) waits for every sync
// and commits everything.
void commitInstalled(UpdateRun& run, bool force);
// Forgets what an earlier loop left (the loop's start).
void resetDurable(UpdateRun& run);

// ---- scheduler.cpp ----
void startRun(UpdateRun& run, zp_finish_callback finish);
// Waits up to milliseconds for the main loop to end; true when it has ended.
bool waitForEnd(UpdateRun& run, int milliseconds);
bool completeRun(UpdateRun& run);
Task* newTask(UpdateRun& run, zp_item* item);
// Makes the task's transfer record with its local, temporary and partial paths, once; the main
// loop calls it before the task's first transfer.
void prepareTransfer(Task* task);
void freeTask(Task* task);
// Puts a failed task back at the front of the retry queue with its pause before the next attempt.
void requeueFailed(Task* task);
// Main loop: true when the task's last failure ends the update (a folder that refuses the file,
// or too many wrong answers in a row); the failure is then recorded and the loop winds down.
bool failureEndsUpdate(UpdateRun& run, Task* task);
const char* itemPath(const Task* task);
int pid(const void* thread);
int64_t nowSeconds();
int64_t nowMillis();  // a steady clock, for intervals

}  // namespace engine::update
