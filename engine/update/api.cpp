// The update's exported functions: each drives the process's one run and lets nothing thrown
// inside reach its C caller.
#include "runtime/barrier.h"
#include "engine/update/run.h"

using zp::guard;
using zp::guardVoid;
using engine::update::theRun;
using engine::update::UpdateRun;

namespace {

// Passed as the out-of-memory handler to the barriers below. It writes a fixed text, so no message
// has to be put together when memory has just run out.
void logOutOfMemory() { theRun().log.line("update error: out of memory\n"); }

// Planning gave up half-way: nothing may be started from what it left.
void planningOutOfMemory() {
  UpdateRun& run = theRun();
  run.planStatus = ZP_PLAN_NO_MEMORY;
  // updateStart starts nothing while this is false, so a half-filled queue is never run.
  run.manifestLoaded = false;
  run.stateDb = nullptr;  // planning's connection closed itself
  logOutOfMemory();
}

}  // namespace

// Returns the unpacked bytes queued for the main loop, capped at INT32_MAX: 3 GiB queued comes
// back as 2147483647. A result of 0 may mean that nothing is left to fetch, but also that planning
// refused the manifest or the release, so read updatePlanStatus before taking it as up to date. -1
// means there is no plan to start.
ZP_API int zpUpdate(const char* base_url, const char* local_root, zp_progress_callback progress,
                    bool encrypted) {
  return guard(
      -1,
      [&] { return engine::update::planRun(theRun(), base_url, local_root, progress, encrypted); },
      planningOutOfMemory);
}

ZP_API void updateStart(zp_finish_callback finish) {
  guardVoid([&] { engine::update::startRun(theRun(), finish); }, logOutOfMemory);
}

ZP_API bool updateComplete(void) {
  // A completion step that failed half-way still ends the update for the host.
  return guard(
      true, [] { return engine::update::completeRun(theRun()); }, logOutOfMemory);
}

ZP_API int updatePlanStatus(void) { return theRun().planStatus; }

ZP_API double updateMainLoopCpuSeconds(void) { return theRun().loopCpuSeconds; }

ZP_API int64_t updateMainLoopSleeps(void) { return theRun().loopSleeps; }

// A value that is neither of the two named loops selects ZP_LOOP_LAUNCH; it is not reported as an
// error.
ZP_API void updateSetLoop(int loop) {
  theRun().settings.loop =
      loop == ZP_LOOP_PER_TASK || loop == ZP_LOOP_POOLED ? loop : ZP_LOOP_LAUNCH;
}

ZP_API void updateSetCipherKey(const char* key) {
  guardVoid([&] {
    UpdateRun& run = theRun();
    // The flag keeps null (no key set) apart from an empty key, since both leave the same text in
    // cipherKey.
    run.settings.cipherKeySet = key != nullptr;
    run.settings.cipherKey = key != nullptr ? key : "";
  });
}

// Planning opens the log under this path, so set it before zpUpdate for that run to use it. Null
// goes back to the default name.
ZP_API void updateSetLogPath(const char* path) {
  guardVoid([&] { theRun().settings.logPath = path != nullptr ? path : "Launcher.txt"; });
}

ZP_API void updateSetOnlineCheck(zp_online_check check) { theRun().settings.onlineCheck = check; }

ZP_API int getVersionType(void) { return theRun().versionType; }

// The manifest's own texts: gone once the manifest is released.
ZP_API const char* getVersionName(void) {
  return engine::update::manifestValue(theRun(), "launchVersionName");
}

ZP_API const char* getVersionShortcut(void) {
  return engine::update::manifestValue(theRun(), "launchVersionShortcut");
}

// The window works out the speed it shows from the progress callback.
ZP_API float updateSpeed(void) { return 0.0f; }

ZP_API int updateRunStatus(void) { return theRun().runStatus.load(); }

ZP_API void updateStop(void) {
  UpdateRun& run = theRun();
  // planRun sets the status to ZP_RUN_IDLE, so a stop requested during planning is dropped here,
  // not kept for the later start.
  if (run.runStatus.load() != ZP_RUN_RUNNING) return;
  run.stopRequested.store(true);
  run.cancelTransfers.store(true);
  // Wake the loop only after both flags are stored, or it could look, find no stop and go back to
  // sleep.
  engine::update::wakeMainLoop(run);
  run.log.flush();  // a host that stops may be about to end the process
}

ZP_API void updateLastFailure(zp_update_failure* failure) {
  if (failure == nullptr) return;
  UpdateRun& run = theRun();
  // The whole record is copied under the lock, so the host does not get the code of one failure
  // with the path of another.
  std::lock_guard<std::mutex> lock(run.failureMutex);
  *failure = run.failure;
}

// Each figure is loaded on its own, so the set is not from one instant. installTask adds to
// filesDone before bytesInstalled, and a file finishing between the two loads here can show 4
// files done with the bytes of 5.
ZP_API void updateSnapshot(zp_update_snapshot* snapshot) {
  if (snapshot == nullptr) return;
  const engine::update::Figures& f = theRun().figures;
  snapshot->files_in_release = f.filesInRelease.load();
  snapshot->files_queued = f.filesQueued.load();
  snapshot->files_done = f.filesDone.load();
  snapshot->bytes_queued = f.bytesQueued.load();
  snapshot->bytes_installed = f.bytesInstalled.load();
  snapshot->bytes_received = f.bytesReceived.load();
  snapshot->bytes_resumed = f.bytesResumed.load();
  snapshot->bytes_per_second = f.rate.perSecond();
  snapshot->transfers = f.transfers.load();
}

ZP_API void updateSetAttemptCallback(zp_attempt_callback callback) {
  theRun().settings.attemptCallback = callback;
}

ZP_API void updateSetStallTimeout(int seconds) {
  theRun().settings.stallTimeout = seconds > 0 ? seconds : 0;
}

ZP_API void updateSetAttemptBound(int attempts) {
  // 0 or a negative count gives the default of 10, while 1 is kept as given.
  theRun().settings.attemptBound = attempts >= 1 ? attempts : 10;
}

ZP_API void updateSetTrustedKeys(const char* keys) {
  guardVoid([&] {
    UpdateRun& run = theRun();
    // Unlike the cipher key, an empty string counts as no keys, just as null does. The next line
    // relies on this flag to never assign from a null pointer.
    run.settings.trustedKeysSet = keys != nullptr && *keys != '\0';
    run.settings.trustedKeys = run.settings.trustedKeysSet ? keys : "";
  });
}

ZP_API bool updateAuthenticated(void) { return theRun().trust.authenticated; }

ZP_API const char* updateRefusal(void) { return theRun().trust.refusal; }

// false is also the answer when the wait itself throws.
ZP_API bool updateWait(int milliseconds) {
  return guard(false, [&] { return engine::update::waitForEnd(theRun(), milliseconds); });
}
