// The update engine's process-wide state and the internal functions its parts call on each
// other: planning (plan.cpp), the scheduler (scheduler.cpp), the download workers (download.cpp)
// and the installer (unpack.cpp). One update at a time per process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "zephane/queue.h"
#include "zephane/sqlite.h"
#include "zephane/store.h"
#include "zephane/thread.h"
#include "zephane/update.h"
#include "engine/config.h"

// One background download: created pending by planning, dispatched by the main loop, filled by
// a download worker, installed (or queued again) by the main loop.
struct zp_task {
  zp_item* item = nullptr;           // owned
  std::atomic<int> state{ZP_TASK_PENDING};
  zp_progress_callback progress = nullptr;
  zp_thread* worker = nullptr;       // set by the main loop before the worker reads it
  // Written by the worker while the main loop's statistics tick may print them: atomic.
  std::atomic<int64_t> startTime{0};  // seconds since 1970, start of the current attempt
  std::atomic<int64_t> timeOut{0};    // seconds allowed; after the transfer, the time it ended
  std::atomic<float> speedSnapshot{0};  // the speed estimate when the transfer ended
  std::atomic<int32_t> attempts{0};
  char* localPath = nullptr;         // owned: localRoot + item path
  // The worker streams the package into this file beside the target (owned); the installer
  // renames it into place.
  char* tempPath = nullptr;
  // Failed attempts in a row, and the tick before which the task is not dispatched again.
  int failures = 0;
  uint32_t notBeforeTick = 0;
  // Set by the worker when the package arrived whole with the right digest but could not be
  // unpacked; the installer then logs it and queues the task again.
  int unpackResult = 0;
};

// A pooled worker's mailbox (new loop). The main loop sets task; the worker clears it when its
// transfer ends. The condition wakes an idle worker as soon as a task arrives.
struct zp_worker_slot {
  zp_thread* worker = nullptr;
  std::atomic<zp_task*> task{nullptr};
  std::mutex mutex;
  std::condition_variable wake;
};

namespace zpupdate {

struct Engine {
  // Manifest values.
  char* release = nullptr;  // "publishVersion"
  char* cdnBase = nullptr;  // "cdnURL"
  int runLimit = 0;
  int waitLimit = 0;
  int connectTimeout = 0;
  int downloadTimeout = 0;
  int attemptLimit = 0;
  std::atomic<float> speedEstimate{300.0f};
  bool pooled = false;  // the launch configuration asked for the new loop when it was loaded
  zp_worker_slot* slots = nullptr;
  int slotCount = 0;

  zp_queue* waitQueue = nullptr;   // wq
  zp_queue* runQueue = nullptr;    // rq
  zp_queue* retryQueue = nullptr;  // uq
  zp_queue* spareQueue = nullptr;  // sq
  zp_queue* threads = nullptr;     // tp, a thread pool

  zp_thread* mainLoopThread = nullptr;
  std::atomic<bool> loopFinished{false};
  std::atomic<bool> completionDone{false};
  std::atomic<int> bytesDone{0};
  int bytesTotal = 0;
  char* localRoot = nullptr;
  int64_t lastTickTime = 0;
  zp_sqlite* stateDb = nullptr;
  bool manifestLoaded = false;
  int planStatus = ZP_PLAN_OK;
  double loopCpuSeconds = 0;

  // Workers announce a finished attempt here so that the main loop need not spin.
  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  bool wakePending = false;

  // Host settings, kept across updates.
  int loopChoice = ZP_LOOP_LAUNCH;
  std::string cipherKey;  // empty: the launch configuration's
  bool cipherKeySet = false;
  std::string logPath = "Launcher.txt";
  zp_online_check onlineCheck = nullptr;
};

Engine& engine();

// ---- manifest.cpp ----
// Loads the manifest at path and resets every queue and counter for the run that follows.
// Returns the engine's copy of localRoot.
const char* loadManifest(const char* manifestPath, const char* localRoot);
// Releases the manifest configuration and forgets its values.
void releaseManifest();
// Frees the four queues with every task still in them, the thread pool when it is empty and the
// pooled workers' slots: what one run sets up and the next must not find.
void releaseRunQueues(Engine& e);
// The key text of enciphered release databases: the host's setting, else the launch
// configuration's.
const char* cipherKey();

// ---- plan.cpp ----
// True when name is a plain relative path that stays inside the installation folder: not empty,
// not absolute, no backslash, no drive designator or other ':', no empty, "." or ".." component,
// and localRoot + name (plus a temporary suffix) within the formatting limit.
bool isSafeName(const char* localRoot, const char* name);
// True when md5 is 32 hexadecimal digits.
bool isDigestText(const char* md5);
void removeStaleFiles();

// ---- download.cpp ----
// The suffix of the temporary file a package is streamed into, beside its target.
inline constexpr const char* kTempSuffix = ".zpdl";

// How one fetch went.
struct FetchResult {
  int code = -1;        // libcurl's result (0 = the transfer completed)
  long status = 0;      // HTTP status of the final response
  bool ok = false;      // code 0, status 200, the file complete, digest and size right
  bool digestMismatch = false;
  std::string digest;   // MD5 of the bytes received, uppercase hex
  int unpackResult = 0; // non-zero: arrived whole and right but could not be inflated
  bool writeFailed = false;
  bool tooLong = false;  // a plain body ran past expectSize and was cut off
};

// Streams url into tempPath (created beside its target; removed again unless ok). With gzip the
// body is inflated on the way and must give exactly expectSize bytes; with an expected digest
// the body's MD5 must equal it. A plain body longer than expectSize is cut off at once.
// timeoutSeconds 0: no overall limit.
FetchResult fetchStreaming(void* curlEasy, const char* url, const char* tempPath, bool gzip,
                           int64_t expectSize, const char* expectDigest, int connectTimeout,
                           int timeoutSeconds);
// Fetches url to path whole: streamed to a temporary file beside it and renamed into place. The
// libcurl global set-up is taken and dropped around it.
bool fetchToFile(const char* url, const char* path, const char* expectDigest = nullptr,
                 bool gzip = false, int64_t expectSize = -1, int attempts = 1);
void curlGlobalAcquire();
void curlGlobalRelease();
void* newEasy();
void freeEasy(void* easy);
// The time-out of an attempt from the file's size and the shared speed estimate.
int64_t timeoutFor(int32_t capacity);
// The shared estimate after a transfer that timed out.
void slowDown();
void* downloadTask(void* block);
void* pooledWorker(void* block);
void noExit(void* block);
// Wakes the main loop.
void wakeMainLoop();
// Held by the old loop's dispatch across starting a download thread and recording it.
std::mutex& dispatchLock();

// ---- unpack.cpp ----
void installTask(zp_task* task, int bytesTotal, bool pooledLoop);
void installTaskExit(void* block);  // the old loop's exit callback

// ---- scheduler.cpp ----
void freeTask(zp_task* task);
// Puts a failed task back at the front of the retry queue with its pause before the next attempt.
void requeueFailed(zp_task* task);
const char* itemPath(const zp_task* task);
int pid(const void* thread);
int64_t nowSeconds();

}  // namespace zpupdate
