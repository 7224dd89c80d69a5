// The update manifest and the run state it sets up.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "engine/common/launch.h"
#include "engine/update/run.h"
#include "platform/file_system.h"

namespace engine::update {
namespace {

// Bounds on what a manifest may ask for: the queues are allocated whole up front, so a
// hostile or mistyped manifest must not make us allocate gigabytes or run no download at all.
constexpr int kMaxRun = 64;
constexpr int kMaxWait = 1000000;

// The queue holds raw Task pointers, so leftover tasks are popped and freed before the queue
// itself goes. Taking q by reference lets it be nulled here, which makes a second call harmless.
void releaseQueue(zp_queue*& q) {
  if (!q) return;
  while (zp_queue_size(q) > 0) freeTask(static_cast<Task*>(zp_queue_pop(q)));
  zp_queue_destroy(q);
  q = nullptr;
}

// Building a std::string from a null pointer is undefined, so an absent value becomes empty text
// instead.
std::string textOf(const char* s) { return s ? s : ""; }

}  // namespace

UpdateRun& theRun() {
  static UpdateRun run;
  return run;
}

void releaseRunQueues(UpdateRun& run) {
  releaseQueue(run.waitQueue);
  releaseQueue(run.runQueue);
  releaseQueue(run.retryQueue);
  releaseQueue(run.spareQueue);
  // Unlike the queues, this handle is cleared only when the destroy call returns nonzero.
  if (run.threads && zp_thread_destroy(run.threads)) run.threads = nullptr;
  delete[] run.slots;
  run.slots = nullptr;
  run.slotCount = 0;
}

const char* manifestValue(const UpdateRun& run, const char* key) {
  return common::configValue(&run.manifest, key);
}

// run.settings must be filled in before this call, because the loop mode and stall timeout are
// read from it. On false, whatever was created stays in run until releaseRunQueues or the next
// load frees it.
bool loadManifest(UpdateRun& run, const char* manifestPath, const char* localRoot) {
  common::loadConfigFile(&run.manifest, manifestPath);
  run.release = textOf(manifestValue(run, "publishVersion"));
  run.cdnBase = textOf(manifestValue(run, "cdnURL"));

  // Worked out first because the slots and all four queues are sized from it: 0 becomes 1, 500
  // becomes 64.
  run.runLimit = std::clamp(common::configNumber(&run.manifest, "maxRunDownload"), 1, kMaxRun);
  // A previous run that was never completed leaves its queues behind; nothing uses them now.
  if (!run.mainLoopThread) releaseRunQueues(run);
  run.pooled = run.settings.loop == ZP_LOOP_LAUNCH ? common::launchNewDown() != nullptr
                                                   : run.settings.loop == ZP_LOOP_POOLED;
  run.slotCount = run.pooled ? run.runLimit : 0;
  run.slots = run.pooled ? new (std::nothrow) WorkerSlot[run.slotCount] : nullptr;
  for (int i = 0; i < run.slotCount; ++i) run.slots[i].run = &run;

  // The lower bound is runLimit, so the wait queue can hold at least one full set of running
  // downloads: with runLimit 8, a manifest value of 3 gives 8.
  run.waitLimit =
      std::clamp(common::configNumber(&run.manifest, "maxWaitDownload"), run.runLimit, kMaxWait);
  run.connectTimeout = std::max(0, common::configNumber(&run.manifest, "connectTimeOut"));
  run.downloadTimeout = std::max(0, common::configNumber(&run.manifest, "downloadTimeOut"));
  run.speedEstimate.store(300.0f);
  // The first positive value wins: the caller's setting, then the launch value, then the default.
  int stall = run.settings.stallTimeout > 0 ? run.settings.stallTimeout
                                            : common::launchStallTimeOut();
  run.stallSeconds = stall > 0 ? stall : kDefaultStallSeconds;
  run.attemptLimit = common::configNumber(&run.manifest, "maxDownloadTime");
  run.versionType = common::configNumber(&run.manifest, "launchVersionType");

  run.waitQueue = zp_queue_create(run.waitLimit);
  run.runQueue = zp_queue_create(run.runLimit);
  run.retryQueue = zp_queue_create(run.waitLimit);
  run.spareQueue = zp_queue_create(run.runLimit);
  run.threads = zp_thread_create(run.waitLimit + 1);

  // Cleared only now, since the check before the release above still needed the previous value.
  run.mainLoopThread = nullptr;
  run.loopFinished.store(false);
  run.completionDone.store(false);
  run.bytesDone.store(0);
  run.localRoot = textOf(localRoot);
  // The lists are made whole up front; without one of them nothing can be planned.
  run.manifestLoaded = run.waitQueue && run.runQueue && run.retryQueue && run.spareQueue &&
                       run.threads && run.manifest.pairs && (run.slots || !run.pooled);
  return run.manifestLoaded;
}

// Grows the wait and retry queues to fit the plan and never shrinks them: with waitLimit 100, 80
// tasks change nothing and 250 replace both. Call it before any task is queued, as old contents
// are freed, not moved.
bool makeTaskRoom(UpdateRun& run, size_t tasks) {
  int capacity = run.waitLimit;
  if (tasks <= static_cast<size_t>(capacity)) return true;
  // The queue size is an int, so a larger count would not survive the cast.
  if (tasks > static_cast<size_t>(INT32_MAX)) return false;
  // Planning fills the queues before any thread takes from them: they are empty here.
  zp_queue* wait = zp_queue_create(static_cast<int>(tasks));
  zp_queue* retry = zp_queue_create(static_cast<int>(tasks));
  if (wait == nullptr || retry == nullptr) {
    zp_queue_destroy(wait);
    zp_queue_destroy(retry);
    return false;
  }
  // The old queues go only once both new ones exist, so a failed call leaves run as it was.
  releaseQueue(run.waitQueue);
  releaseQueue(run.retryQueue);
  run.waitQueue = wait;
  run.retryQueue = retry;
  run.waitLimit = static_cast<int>(tasks);
  return true;
}

void releaseManifest(UpdateRun& run) {
  common::releaseConfig(&run.manifest);
  run.manifestLoaded = false;
}

// Old samples stay in the arrays but are ignored while count_ is 0.
void RateMeter::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  count_ = next_ = 0;
}

void RateMeter::sample(int64_t total) {
  const int64_t now = nowMillis();
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding kSamples before the modulo keeps the index from going negative when next_ is 0.
  int newest = (next_ + kSamples - 1) % kSamples;
  // Samples closer than 200 ms are dropped, so frequent callers can't squeeze the ring into a tiny
  // time span.
  if (count_ > 0 && now - millis_[newest] < 200) return;
  millis_[next_] = now;
  totals_[next_] = total;
  next_ = (next_ + 1) % kSamples;
  if (count_ < kSamples) ++count_;
}

double RateMeter::perSecond() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ < 2) return 0;
  int newest = (next_ + kSamples - 1) % kSamples;
  // With next_ and count_ both 3 this is slot 0; once the ring is full it is next_, the slot due
  // to be overwritten.
  int oldest = (next_ + kSamples - count_) % kSamples;
  int64_t span = millis_[newest] - millis_[oldest];
  // Times are in milliseconds: 500000 bytes over 2000 ms gives 250000 per second.
  return span > 0 ? double(totals_[newest] - totals_[oldest]) * 1000.0 / double(span) : 0;
}

void Figures::reset() {
  filesInRelease = filesQueued = filesDone = 0;
  bytesQueued = bytesInstalled = bytesReceived = bytesResumed = 0;
  transfers = 0;
  rate.reset();
}

void recordFailure(UpdateRun& run, int kind, int transferCode, long httpStatus, int systemError,
                   const std::string& url, const std::string& path) {
  std::lock_guard<std::mutex> lock(run.failureMutex);
  zp_update_failure& f = run.failure;
  // The first failure is kept and later ones are ignored until clearFailure runs.
  if (f.kind != ZP_FAIL_NONE) return;
  f.kind = kind;
  f.transfer_code = transferCode;
  f.http_status = int32_t(httpStatus);
  f.system_error = systemError;
  // snprintf cuts overlong text to the field and still terminates it.
  std::snprintf(f.url, sizeof f.url, "%s", url.c_str());
  std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
}

void clearFailure(UpdateRun& run) {
  std::lock_guard<std::mutex> lock(run.failureMutex);
  run.failure = zp_update_failure{};
}

// No slash is added between cdnBase and release, so the manifest values must supply it: "base/",
// "1.2" and "ab" give "base/1.2/ab.pkg".
std::string packageUrl(const UpdateRun& run, const zp_item* item) {
  return run.cdnBase + run.release + "/" + textOf(item->md5) + ".pkg";
}

bool refusedByFolder(int error) {
  return platformIsDiskFull(error) || error == EACCES || error == EPERM || error == EROFS ||
         error == ENAMETOOLONG;
}

// The flag decides, not the key's content. A key from settings is returned as a pointer into that
// string, so it is valid only while the string is unchanged.
const char* cipherKey(const UpdateRun& run) {
  return run.settings.cipherKeySet ? run.settings.cipherKey.c_str() : launchCipherKey();
}

}  // namespace engine::update

// Hands out the same config that loadManifest fills and releaseManifest releases, so callers share
// its lifetime.
zp_config* engine::common::manifestSlot() { return &engine::update::theRun().manifest; }
