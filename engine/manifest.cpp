// The update manifest and the engine state it sets up for one run.
#include <algorithm>

#include "engine/config.h"
#include "engine/launch.h"
#include "engine/update_state.h"
#include "zephane/strings.h"

namespace zpupdate {
namespace {

// Bounds on what a manifest may ask for: the queues are allocated whole up front, so a
// hostile or mistyped manifest must not make us allocate gigabytes or run no download at all.
constexpr int kMaxRun = 64;
constexpr int kMaxWait = 1000000;

// Takes the pointer by reference and clears it, so releasing the same queue twice does nothing.
// Tasks still queued are freed before the queue that holds them.
void releaseQueue(zp_queue*& q) {
  if (!q) return;
  while (zp_queue_size(q) > 0) freeTask(static_cast<zp_task*>(zp_queue_pop(q)));
  zp_queue_destroy(q);
  q = nullptr;
}

}  // namespace

void releaseRunQueues(Engine& e) {
  releaseQueue(e.waitQueue);
  releaseQueue(e.runQueue);
  releaseQueue(e.retryQueue);
  releaseQueue(e.spareQueue);
  // The pointer is kept when zp_thread_destroy reports failure, so a later release tries again.
  if (e.threads && zp_thread_destroy(e.threads)) e.threads = nullptr;
  delete[] e.slots;
  e.slots = nullptr;
  e.slotCount = 0;
}

Engine& engine() {
  static Engine e;
  return e;
}

// Returns the engine's own copy of localRoot, valid until the next load or until updateComplete
// frees it.
const char* loadManifest(const char* manifestPath, const char* localRoot) {
  Engine& e = engine();
  loadConfigFile(&manifestConfig, manifestPath);

  zp_strfree(&e.release);
  zp_strfree(&e.cdnBase);
  const char* release = configValue(&manifestConfig, "publishVersion");
  const char* cdn = configValue(&manifestConfig, "cdnURL");
  e.release = release ? zp_strcpy(release) : nullptr;
  e.cdnBase = cdn ? zp_strcpy(cdn) : nullptr;

  // A manifest value of 0 becomes 1 and 500 becomes 64.
  e.runLimit = std::clamp(configNumber(&manifestConfig, "maxRunDownload"), 1, kMaxRun);
  // A previous run that was never completed leaves its queues behind; nothing uses them now.
  if (!e.mainLoopThread) releaseRunQueues(e);
  e.pooled = e.loopChoice == ZP_LOOP_LAUNCH ? launchNewDown() != nullptr
                                            : e.loopChoice == ZP_LOOP_POOLED;
  // One slot per simultaneous download. This has to follow releaseRunQueues, which deletes the
  // slots and sets their count to 0.
  e.slotCount = e.pooled ? e.runLimit : 0;
  e.slots = e.pooled ? new zp_worker_slot[e.slotCount] : nullptr;

  // The lower bound is runLimit, so that must be settled first: with a runLimit of 8, a manifest
  // value of 3 gives 8.
  e.waitLimit = std::clamp(configNumber(&manifestConfig, "maxWaitDownload"), e.runLimit, kMaxWait);
  e.connectTimeout = std::max(0, configNumber(&manifestConfig, "connectTimeOut"));
  e.downloadTimeout = std::max(0, configNumber(&manifestConfig, "downloadTimeOut"));
  e.speedEstimate.store(300.0f);
  e.attemptLimit = configNumber(&manifestConfig, "maxDownloadTime");
  setVersionValues(configNumber(&manifestConfig, "launchVersionType"),
                   configValue(&manifestConfig, "launchVersionName"),
                   configValue(&manifestConfig, "launchVersionShortcut"));

  // runQueue and spareQueue need the same capacity because the scheduler moves running tasks from
  // one to the other and then swaps them.
  e.waitQueue = zp_queue_create(e.waitLimit);
  e.runQueue = zp_queue_create(e.runLimit);
  e.retryQueue = zp_queue_create(e.waitLimit);
  e.spareQueue = zp_queue_create(e.runLimit);
  e.threads = zp_thread_create(e.waitLimit + 1);

  e.mainLoopThread = nullptr;
  e.loopFinished.store(false);
  // Left true from an earlier run, this would make updateComplete report the new run as finished
  // at once.
  e.completionDone.store(false);
  e.bytesDone.store(0);
  resetUpdateSpeed();
  zp_strfree(&e.localRoot);
  e.localRoot = zp_strcpy(localRoot);
  e.manifestLoaded = true;
  return e.localRoot;
}

void releaseManifest() {
  closeConfig(&manifestConfig);
  Engine& e = engine();
  e.manifestLoaded = false;
}

// The flag decides, not the key's content. The pointer into cipherKey holds only until
// updateSetCipherKey changes it.
const char* cipherKey() {
  Engine& e = engine();
  return e.cipherKeySet ? e.cipherKey.c_str() : launchCipherKey();
}

}  // namespace zpupdate

using namespace zpupdate;

// Any unknown value falls back to ZP_LOOP_LAUNCH. The choice takes effect at the next
// loadManifest, which fixes e.pooled for the run.
ZP_API void updateSetLoop(int loop) {
  engine().loopChoice = loop == ZP_LOOP_PER_TASK || loop == ZP_LOOP_POOLED ? loop : ZP_LOOP_LAUNCH;
}

ZP_API void updateSetCipherKey(const char* key) {
  Engine& e = engine();
  e.cipherKeySet = key != nullptr;
  e.cipherKey = key != nullptr ? key : "";
}

ZP_API void updateSetLogPath(const char* path) {
  engine().logPath = path != nullptr ? path : "Launcher.txt";
}

// With a null check, online() asks platformIsOnline instead.
ZP_API void updateSetOnlineCheck(zp_online_check check) { engine().onlineCheck = check; }
