// The update scheduler: the main loop thread (old loop: a download thread per task; new loop:
// pooled workers), its four queues, the completion pass that installs finished downloads and
// queues failed ones again, and the completion of the update.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "engine/update/run.h"
#include "platform/platform.h"
#include "runtime/transfer.h"
#include "zephane/strings.h"

namespace engine::update {
namespace {

// Pause before the next attempt of a task that keeps failing: doubles from 250 ms up to 4 s.
constexpr uint32_t kFirstPauseMs = 250;
constexpr uint32_t kMaxPauseMs = 4000;
// How long the main loop sleeps when nothing wakes it: the longest a due retry waits.
constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr auto kOfflineWait = std::chrono::milliseconds(200);

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool anyQueueBusy(const UpdateRun& run) {
  return zp_queue_size(run.waitQueue) > 0 || zp_queue_size(run.runQueue) > 0 ||
         zp_queue_size(run.retryQueue) > 0 || zp_queue_size(run.spareQueue) > 0;
}

bool isDue(void* item, const void*) {
  const Task* task = static_cast<const Task*>(item);
  return task && int32_t(platformTick() - task->transfer->notBeforeTick) >= 0;
}

// The first task of the retry queue whose pause is over, taken out of it; the others keep
// their order.
Task* takeDueRetry(UpdateRun& run) {
  if (zp_queue_size(run.retryQueue) == 0) return nullptr;
  int slot = zp_queue_find(run.retryQueue, nullptr, isDue, nullptr);
  if (slot < 0) return nullptr;
  zp_queue_top(run.retryQueue, slot);
  return static_cast<Task*>(zp_queue_pop(run.retryQueue));
}

void logCounts(UpdateRun& run, const char* text, const Task* task, const void* worker) {
  run.log.line("%s %s PID=%d rq=%d uq=%d wq=%d sq=%d tp=%d\n", text, itemPath(task), pid(worker),
               zp_queue_size(run.runQueue), zp_queue_size(run.retryQueue),
               zp_queue_size(run.waitQueue), zp_queue_size(run.spareQueue),
               zp_queue_size(run.threads));
}

// What a failed attempt of task says, for the host's attempt callback.
zp_update_failure attemptFailure(UpdateRun& run, const Task* task, bool ends) {
  zp_update_failure why{};
  if (ends) {
    std::lock_guard<std::mutex> lock(run.failureMutex);
    why = run.failure;
  }
  why.transfer_code = task->transfer->lastCode;
  why.http_status = int32_t(task->transfer->lastStatus);
  why.system_error = task->transfer->lastErrno;
  std::snprintf(why.url, sizeof why.url, "%s", packageUrl(run, task->item).c_str());
  std::snprintf(why.path, sizeof why.path, "%s", task->transfer->localPath.c_str());
  return why;
}

void completionPass(UpdateRun& run, bool pooled, int bytesTotal) {
  while (zp_queue_size(run.runQueue) > 0) {
    Task* task = static_cast<Task*>(zp_queue_pop(run.runQueue));
    if (!task) continue;
    int state = task->state.load();
    zp_thread* worker = task->worker;
    if (state == ZP_TASK_DONE) {
      if (pooled)
        installTask(task, bytesTotal, true);
      else
        zp_thread_stop(run.threads, worker);  // joins; its exit callback installs the task here
      logCounts(run, "main Complete Kill task filePath =", task, worker);
      if (task->state.load() == ZP_TASK_DONE) freeTask(task);
    } else if (state == ZP_TASK_FAILED) {
      if (!pooled) zp_thread_stop(run.threads, worker);  // its exit callback resets the task
      logCounts(run, "main Abort Kill thread filePath =", task, worker);
      if (pooled) {
        task->state.store(ZP_TASK_PENDING);
        task->worker = nullptr;
      }
      int attempts = task->transfer->attempts;
      zp_progress_callback progress = run.progress;
      std::string path = task->transfer->localPath;  // the retry queue may have to let go of the task
      bool cancelled = task->transfer->lastFailure == Failure::kCancelled;
      bool ends = failureEndsUpdate(run, task);
      zp_update_failure why = attemptFailure(run, task, ends);
      std::string reason = task->transfer->lastReason;
      requeueFailed(task);
      if (progress && !cancelled) progress(path.c_str(), 0, attempts);
      if (run.settings.attemptCallback && !cancelled)
        run.settings.attemptCallback(path.c_str(), attempts, reason.c_str(), &why);
    } else {
      zp_queue_push_back(run.spareQueue, task);
    }
  }
  zp_queue_swap(run.runQueue, run.spareQueue);
}

bool startOnSlot(UpdateRun& run, Task* task) {
  for (int i = 0; i < run.slotCount; ++i) {
    WorkerSlot& slot = run.slots[i];
    if (slot.task.load() != nullptr) continue;
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      task->worker = slot.worker;
      slot.task.store(task);
    }
    slot.wake.notify_one();
    return true;
  }
  return false;
}

void dispatchTasks(UpdateRun& run, bool pooled, int bytesTotal) {
  while (!zp_queue_is_full(run.runQueue)) {
    zp_queue* source = run.retryQueue;
    Task* task = takeDueRetry(run);
    if (!task) {
      source = run.waitQueue;
      task = static_cast<Task*>(zp_queue_pop(run.waitQueue));
    }
    if (!task) return;
    prepareTransfer(task);
    bool started;
    if (pooled) {
      started = startOnSlot(run, task);
    } else {
      std::lock_guard<std::mutex> lock(run.dispatchMutex);
      task->worker =
          zp_thread_run(run.threads, downloadTask, installTaskExit, 12, task, intptr_t(bytesTotal));
      started = task->worker != nullptr;
    }
    if (!started) {
      // No worker free or no thread to be had: keep the task for a later tick.
      zp_queue_push_front(source, task);
      return;
    }
    zp_queue_push_back(run.runQueue, task);
    run.log.line("%s %s PID=%d rq=%d tq=%d uq=%d wq=%d\n", "main push task =", itemPath(task),
                 pid(task->worker), zp_queue_size(run.runQueue), zp_queue_size(source),
                 zp_queue_size(run.retryQueue), zp_queue_size(run.waitQueue));
  }
}

void statisticsMove(UpdateRun& run, bool pooled) {
  while (zp_queue_size(run.runQueue) > 0) {
    Task* task = static_cast<Task*>(zp_queue_pop(run.runQueue));
    if (!task) continue;
    if (pooled)
      run.log.line("main tick task %s state=%d freq=%d rq=%d\n", itemPath(task), task->state.load(),
                   task->transfer->attempts.load(), zp_queue_size(run.runQueue));
    else
      run.log.line("main tick task %s state=%d freq=%d PID=%d rq=%d bt=%f to=%f\n", itemPath(task),
                   task->state.load(), task->transfer->attempts.load(), pid(task->worker),
                   zp_queue_size(run.runQueue), double(task->transfer->startTime.load()),
                   double(task->transfer->timeOut.load()));
    zp_queue_push_back(run.spareQueue, task);
  }
  zp_queue_swap(run.runQueue, run.spareQueue);
}

// The connection check reads the system's routing tables: ask it at most every quarter second
// rather than on every tick, which comes after every finished download.
bool online(UpdateRun& run) {
  uint32_t now = platformTick();
  if (!run.onlineChecked || !run.onlineAnswer || now - run.onlineCheckedAt >= 250) {
    zp_online_check check = run.settings.onlineCheck;
    run.onlineAnswer = check != nullptr ? check() : platformIsOnline();
    run.onlineCheckedAt = now;
    run.onlineChecked = true;
  }
  return run.onlineAnswer;
}

// The update is ending early: the host stopped it or a failure ended it.
bool winding(const UpdateRun& run) { return run.failing || run.stopRequested.load(); }

// The loop has ended: updateComplete may join it, and a host waiting for that is woken.
void markFinished(UpdateRun& run) {
  {
    std::lock_guard<std::mutex> lock(run.endMutex);
    run.loopFinished.store(true);
  }
  run.endCv.notify_all();
}

// Sleeps until a worker reports or the idle wait is over.
void waitForWork(UpdateRun& run, int64_t* sleeps) {
  std::unique_lock<std::mutex> lock(run.wakeMutex);
  if (!run.wakePending) ++*sleeps;
  run.wakeCv.wait_for(lock, kIdleWait, [&] { return run.wakePending; });
  run.wakePending = false;
}

void* mainLoop(void* block, bool pooled) {
  UpdateRun* runPointer = nullptr;
  int bytesTotal = 0;
  memcpy(&runPointer, block, sizeof runPointer);
  memcpy(&bytesTotal, static_cast<char*>(block) + 8, sizeof bytesTotal);
  UpdateRun& run = *runPointer;
  { std::lock_guard<std::mutex> wait(run.dispatchMutex); }  // until updateStart recorded us
  zp_thread* self = run.mainLoopThread;
  double cpuStart = threadCpuSeconds();
  int64_t sleeps = 0;

  const char* local = manifestValue(run, "Local");
  {
    ThreadLock lock(run.threads, self);
    run.stateDb = zp_sqlite_open((run.localRoot + (local ? local : "")).c_str());
    if (run.stateDb && pooled) {
      for (int i = 0; i < run.slotCount; ++i) {
        WorkerSlot* slot = &run.slots[i];
        std::lock_guard<std::mutex> slotLock(
            slot->mutex);  // the worker reads its identity under it
        slot->worker =
            zp_thread_run(run.threads, pooledWorker, noExit, 12, slot, intptr_t(bytesTotal));
      }
    }
  }
  if (!run.stateDb) {
    // Nothing can be recorded: the update ends at once, as a failure the host hears about.
    run.log.line("update failed: cannot open the state database %s%s\n", run.localRoot.c_str(),
                 local ? local : "");
    recordFailure(run, ZP_FAIL_STATE_DB, 0, 0, 0, "", run.localRoot + (local ? local : ""));
    run.runStatus.store(ZP_RUN_FAILED);
    markFinished(run);
    return nullptr;
  }
  // Without a transaction the rows are written one by one; both loops go on so that pooled
  // workers already started are never left running.
  zp_sqlite_begin(run.stateDb);
  resetDurable(run);

  while (anyQueueBusy(run)) {
    if (winding(run)) {
      // Stopped or failed: start nothing, abandon what runs, and leave once it has returned.
      run.cancelTransfers.store(true);
      if (zp_queue_size(run.runQueue) == 0) break;
    } else if (!online(run)) {
      std::this_thread::sleep_for(kOfflineWait);
      continue;
    }
    run.figures.rate.sample(run.figures.bytesReceived.load());
    int64_t now = nowSeconds();
    bool statistics = now - run.lastTickTime > 10;
    if (statistics) {
      run.lastTickTime = now;
      run.log.line("main tick1 rq=%d uq=%d wq=%d\n", zp_queue_size(run.runQueue),
                   zp_queue_size(run.retryQueue), zp_queue_size(run.waitQueue));
    }
    {
      ThreadLock lock(run.threads, self);
      completionPass(run, pooled, bytesTotal);
      zp_queue* source = zp_queue_size(run.retryQueue) > 0 ? run.retryQueue : run.waitQueue;
      if (statistics) {
        run.log.line("main tick2 rq=%d uq=%d wq=%d\n", zp_queue_size(run.runQueue),
                     zp_queue_size(run.retryQueue), zp_queue_size(run.waitQueue));
        if (!zp_queue_is_full(run.runQueue) && zp_queue_size(source) == 0)
          statisticsMove(run, pooled);
      }
      if (!winding(run)) dispatchTasks(run, pooled, bytesTotal);
      commitInstalled(run, false);
    }
    if (anyQueueBusy(run)) waitForWork(run, &sleeps);
  }

  run.runStatus.store(run.failing                ? ZP_RUN_FAILED
                      : run.stopRequested.load() ? ZP_RUN_STOPPED
                                                 : ZP_RUN_COMPLETE);
  if (pooled) {
    run.loopCpuSeconds = threadCpuSeconds() - cpuStart;
    run.loopSleeps = sleeps;
    run.loopFinished.store(true);
    // An idle worker sees the end at once: the flag is raised before each wake, and a worker
    // tests it under its slot's lock before it sleeps, so no wake falls between test and sleep.
    for (int i = 0; i < run.slotCount; ++i) {
      { std::lock_guard<std::mutex> lock(run.slots[i].mutex); }
      run.slots[i].wake.notify_all();
      zp_thread_stop(run.threads, run.slots[i].worker);
    }
    commitInstalled(run, true);
    zp_sqlite_end(run.stateDb);
    zp_sqlite_close(run.stateDb);
    run.stateDb = nullptr;
  } else {
    commitInstalled(run, true);
    zp_sqlite_end(run.stateDb);
    zp_sqlite_close(run.stateDb);
    run.stateDb = nullptr;
    run.loopCpuSeconds = threadCpuSeconds() - cpuStart;
    run.loopSleeps = sleeps;
    markFinished(run);
  }
  if (pooled) markFinished(run);  // the host may wait for the rows to be committed too
  return nullptr;
}

// Abandons every running transfer and waits for the workers, so that none outlives a main loop
// that ended half-way: a running thread would keep its task and its pool record.
void stopWorkers(UpdateRun& run, bool pooled) {
  run.cancelTransfers.store(true);
  if (pooled) {
    run.loopFinished.store(true);  // idle pooled workers leave their loop on it
    for (int i = 0; i < run.slotCount; ++i) {
      { std::lock_guard<std::mutex> lock(run.slots[i].mutex); }
      run.slots[i].wake.notify_all();
      if (run.slots[i].worker) zp_thread_stop(run.threads, run.slots[i].worker);
    }
    return;
  }
  int running = zp_queue_size(run.runQueue);
  for (int i = 0; i < running; ++i) {
    Task* task = static_cast<Task*>(zp_queue_pop(run.runQueue));
    if (!task) continue;
    if (task->worker) zp_thread_stop(run.threads, task->worker);  // joins; the exit callback runs
    zp_queue_push_back(run.runQueue, task);                       // released with the run
  }
}

// A thread's entry: nothing thrown may leave it. Out of memory ends the loop as finished, so the
// host's completion step still runs and reports.
void* guardedLoop(void* block, bool pooled) {
  try {
    return mainLoop(block, pooled);
  } catch (...) {
    UpdateRun* run = nullptr;
    memcpy(&run, block, sizeof run);
    run->log.line("main loop error: out of memory\n");
    run->runStatus.store(ZP_RUN_FAILED);
    stopWorkers(*run, pooled);
    resetDurable(*run);  // its sync thread may be writing rows: joined before the database closes
    if (run->stateDb) {
      zp_sqlite_end(run->stateDb);
      zp_sqlite_close(run->stateDb);
      run->stateDb = nullptr;
    }
    markFinished(*run);
    return nullptr;
  }
}

void* oldLoop(void* block) { return guardedLoop(block, false); }
void* newLoop(void* block) { return guardedLoop(block, true); }

void finishUpdate(void* block) {
  UpdateRun* run = nullptr;
  memcpy(&run, block, sizeof run);
  if (run->finish) run->finish(run->release.c_str(), run->bytesTotal);
  releaseRunQueues(*run);
  run->bytesDone.store(0);
  run->mainLoopThread = nullptr;
  run->release.clear();
  run->cdnBase.clear();
}

}  // namespace

Task* newTask(UpdateRun& run, zp_item* item) {
  Task* task = new Task;
  task->run = &run;
  task->item = item;
  return task;
}

void prepareTransfer(Task* task) {
  if (task->transfer) return;
  const UpdateRun& run = *task->run;
  const zp_item* item = task->item;
  auto transfer = std::make_unique<TaskTransfer>();
  transfer->localPath = run.localRoot + item->path;
  const std::string stem = partialStem(run.localRoot, item);
  // A small package is fetched again whole rather than resumed: keeping what arrived (the body,
  // its record) costs writing it twice and two more files per package, more than fetching it
  // again would.
  if (item->usize >= kResumableBytes) transfer->partialPath = stem + ".part";
  transfer->tempPath = item->compress != 0 || transfer->partialPath.empty()
                           ? stem + kTempSuffix
                           : transfer->partialPath;
  task->transfer = std::move(transfer);
}

void freeTask(Task* task) {
  if (!task) return;
  common::freeItem(task->item);
  delete task;
}

void requeueFailed(Task* task) {
  task->transfer->failures++;
  int shift = task->transfer->failures - 1 < 5 ? task->transfer->failures - 1 : 5;
  uint32_t pause = kFirstPauseMs << shift;
  if (pause > kMaxPauseMs) pause = kMaxPauseMs;
  task->transfer->notBeforeTick = platformTick() + pause;
  if (!zp_queue_push_front(task->run->retryQueue, task)) freeTask(task);
}

bool failureEndsUpdate(UpdateRun& run, Task* task) {
  if (task->transfer->lastFailure == Failure::kUntrusted) {
    refuseRelease(run, "the package " + std::string(task->item->md5 ? task->item->md5 : "") + ".pkg of " + itemPath(task) +
                           " differs from the signed statement",
                  packageUrl(run, task->item), task->transfer->localPath, false);
  } else if (task->transfer->lastFailure == Failure::kNotWritable) {
    run.log.line("update failed: cannot write %s errno=%d\n", task->transfer->tempPath.c_str(),
                 task->transfer->lastErrno);
    recordFailure(run, ZP_FAIL_NOT_WRITABLE, task->transfer->lastCode, task->transfer->lastStatus, task->transfer->lastErrno,
                  packageUrl(run, task->item), task->transfer->tempPath);
  } else if (task->transfer->lastFailure == Failure::kPersistent &&
             task->transfer->failures + 1 >= run.settings.attemptBound) {
    run.log.line("update failed: %s failed %d attempts in a row code=%d status=%ld\n",
                 itemPath(task), task->transfer->failures + 1, task->transfer->lastCode, task->transfer->lastStatus);
    recordFailure(run, ZP_FAIL_DOWNLOADS, task->transfer->lastCode, task->transfer->lastStatus, 0,
                  packageUrl(run, task->item), task->transfer->localPath);
  } else {
    return false;
  }
  run.failing = true;
  return true;
}

const char* itemPath(const Task* task) {
  return task && task->item && task->item->path ? task->item->path : "";
}

int pid(const void* thread) { return int(reinterpret_cast<intptr_t>(thread)); }

int64_t nowSeconds() { return int64_t(time(nullptr)); }

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void startRun(UpdateRun& run, zp_finish_callback finish) {
  if (!run.manifestLoaded || !run.threads || run.mainLoopThread) return;
  run.lastTickTime = nowSeconds();
  run.finish = finish;
  run.failing = false;
  run.runStatus.store(ZP_RUN_RUNNING);
  bool pooled = run.pooled;
  zp_thread* thread;
  {
    std::lock_guard<std::mutex> lock(run.dispatchMutex);
    thread = zp_thread_run(run.threads, pooled ? newLoop : oldLoop, finishUpdate, 12, &run,
                           intptr_t(run.bytesTotal));
    run.mainLoopThread = thread;
  }
  run.log.line("%s PID=%d tp=%d\n", pooled ? "start new loop thread" : "start old loop thread",
               pid(thread), zp_queue_size(run.threads));
}

bool waitForEnd(UpdateRun& run, int milliseconds) {
  std::unique_lock<std::mutex> lock(run.endMutex);
  if (run.mainLoopThread == nullptr) return run.loopFinished.load();
  run.endCv.wait_for(lock, std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0),
                     [&] { return run.loopFinished.load(); });
  return run.loopFinished.load();
}

bool completeRun(UpdateRun& run) {
  if (run.completionDone.load()) return true;
  if (!run.loopFinished.load()) return false;
  run.completionDone.store(true);
  run.log.line("%s PID=%d tp=%d\n", "close loop thread", pid(run.mainLoopThread),
               zp_queue_size(run.threads));
  zp_thread_stop(run.threads, run.mainLoopThread);
  // An update that ended early removes nothing: its release may not be whole in place.
  if (run.runStatus.load() == ZP_RUN_COMPLETE) {
    removeStaleFiles(run);
    removeDownloadFolder(run);
  }
  releaseManifest(run);
  run.folderLock.release();
  run.localRoot.clear();
  run.log.close("Launcher Quit.");
  return true;
}

}  // namespace engine::update
