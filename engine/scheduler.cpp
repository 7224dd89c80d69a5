// The update scheduler: the main loop thread (old loop: a download thread per task; new loop:
// pooled workers), its four queues, the completion pass that installs finished downloads and
// queues failed ones again, and the completion of the update.
#include <time.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/config.h"
#include "engine/update_state.h"
#include "platform/platform.h"
#include "zephane/strings.h"

namespace zpupdate {
namespace {

// Pause before the next attempt of a task that keeps failing: doubles from 250 ms up to 4 s.
constexpr uint32_t kFirstPauseMs = 250;
constexpr uint32_t kMaxPauseMs = 4000;
// How long the main loop sleeps when nothing wakes it: the longest a due retry waits.
constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr auto kOfflineWait = std::chrono::milliseconds(200);

// Counts the calling thread's processor time only, so both readings of a difference must be taken
// on the same thread, as mainLoop does.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The main loop's condition for going on. Tasks being downloaded stay in runQueue, so the loop
// cannot end under them.
bool anyQueueBusy() {
  Engine& e = engine();
  return zp_queue_size(e.waitQueue) > 0 || zp_queue_size(e.runQueue) > 0 ||
         zp_queue_size(e.retryQueue) > 0 || zp_queue_size(e.spareQueue) > 0;
}

bool isDue(void* item, const void*) {
  const zp_task* task = static_cast<const zp_task*>(item);
  // The signed difference survives the tick counter wrapping: at tick 0xFFFFFFF0 a task due at
  // 0x10 gives -32 and is not due yet, where a plain comparison would start it too early.
  return task && int32_t(platformTick() - task->notBeforeTick) >= 0;
}

// The first task of the retry queue whose pause is over, taken out of it; the others keep
// their order.
zp_task* takeDueRetry() {
  Engine& e = engine();
  if (zp_queue_size(e.retryQueue) == 0) return nullptr;
  int slot = zp_queue_find(e.retryQueue, nullptr, isDue, nullptr);
  if (slot < 0) return nullptr;
  // Brings the found task to the head, where the pop below takes it. Null from this function means
  // that the queue is empty or that all its tasks are still pausing.
  zp_queue_top(e.retryQueue, slot);
  return static_cast<zp_task*>(zp_queue_pop(e.retryQueue));
}

void logCounts(const char* text, const zp_task* task, const void* worker) {
  Engine& e = engine();
  logLine("%s %s PID=%d rq=%d uq=%d wq=%d sq=%d tp=%d\n", text, itemPath(task), pid(worker),
          zp_queue_size(e.runQueue), zp_queue_size(e.retryQueue), zp_queue_size(e.waitQueue),
          zp_queue_size(e.spareQueue), zp_queue_size(e.threads));
}

// Empties runQueue: finished tasks are installed, failed ones queued again, and those still
// running parked in spareQueue until the swap at the end. The main loop calls it with the thread
// lock held.
void completionPass(bool pooled, int bytesTotal) {
  Engine& e = engine();
  while (zp_queue_size(e.runQueue) > 0) {
    zp_task* task = static_cast<zp_task*>(zp_queue_pop(e.runQueue));
    if (!task) continue;
    // Read once, because a worker may change the state meanwhile and all the branches must judge
    // the same value.
    int state = task->state.load();
    // Remembered before the thread is stopped, since the exit callback may reset the task and the
    // log line still needs the worker.
    zp_thread* worker = task->worker;
    if (state == ZP_TASK_DONE) {
      if (pooled)
        installTask(task, bytesTotal, true);
      else
        zp_thread_stop(e.threads, worker);  // joins; its exit callback installs the task here
      logCounts("main Complete Kill task filePath =", task, worker);
      // The state is read again because installing may have changed it; only a task that is still
      // done is freed here.
      if (task->state.load() == ZP_TASK_DONE) freeTask(task);
    } else if (state == ZP_TASK_FAILED) {
      if (!pooled) zp_thread_stop(e.threads, worker);  // its exit callback resets the task
      logCounts("main Abort Kill thread filePath =", task, worker);
      if (pooled) {
        // A pooled worker lives on after a failed task, so no exit callback runs and the reset is
        // done here.
        task->state.store(ZP_TASK_PENDING);
        task->worker = nullptr;
      }
      int attempts = task->attempts;
      zp_progress_callback progress = task->progress;
      const char* path = task->localPath;
      requeueFailed(task);
      if (progress) progress(path, 0, attempts);
    } else {
      zp_queue_push_back(e.spareQueue, task);
    }
  }
  // runQueue is empty by now, so the swap gives it the running tasks in their old order and leaves
  // spareQueue empty for the next pass.
  zp_queue_swap(e.runQueue, e.spareQueue);
}

bool startOnSlot(zp_task* task) {
  Engine& e = engine();
  for (int i = 0; i < e.slotCount; ++i) {
    zp_worker_slot& slot = e.slots[i];
    if (slot.task.load() != nullptr) continue;
    {
      // Slot and task are filled in under the mutex the worker waits with, so the assignment
      // cannot slip in between its check and its sleep, where the notification would be lost.
      std::lock_guard<std::mutex> lock(slot.mutex);
      task->worker = slot.worker;
      slot.task.store(task);
    }
    slot.wake.notify_one();
    return true;
  }
  return false;
}

// Fills runQueue, due retries before new tasks. It ends when the queue is full, when nothing can
// be taken or when a task cannot be started.
void dispatchTasks(bool pooled, int bytesTotal) {
  Engine& e = engine();
  while (!zp_queue_is_full(e.runQueue)) {
    // Remembers where the task came from, so that one that cannot be started goes back to the head
    // of the same queue.
    zp_queue* source = e.retryQueue;
    zp_task* task = takeDueRetry();
    if (!task) {
      source = e.waitQueue;
      task = static_cast<zp_task*>(zp_queue_pop(e.waitQueue));
    }
    if (!task) return;
    bool started;
    if (pooled) {
      started = startOnSlot(task);
    } else {
      // Held until task->worker is stored, so a thread that takes this lock first finds its own
      // identity recorded.
      std::lock_guard<std::mutex> lock(dispatchLock());
      task->worker = zp_thread_run(e.threads, downloadTask, installTaskExit, 12, task,
                                   intptr_t(bytesTotal));
      started = task->worker != nullptr;
    }
    if (!started) {
      // No worker free or no thread to be had: keep the task for a later tick.
      zp_queue_push_front(source, task);
      return;
    }
    zp_queue_push_back(e.runQueue, task);
    logLine("%s %s PID=%d rq=%d tq=%d uq=%d wq=%d\n", "main push task =", itemPath(task),
            pid(task->worker), zp_queue_size(e.runQueue), zp_queue_size(source),
            zp_queue_size(e.retryQueue), zp_queue_size(e.waitQueue));
  }
}

// Passes each running task through spareQueue to log it and swaps the queues back, which keeps the
// order. The logged rq counts only the tasks not yet popped: three running tasks show 2, 1 and 0.
void statisticsMove(bool pooled) {
  Engine& e = engine();
  while (zp_queue_size(e.runQueue) > 0) {
    zp_task* task = static_cast<zp_task*>(zp_queue_pop(e.runQueue));
    if (!task) continue;
    if (pooled)
      logLine("main tick task %s state=%d freq=%d rq=%d\n", itemPath(task), task->state.load(),
              task->attempts.load(), zp_queue_size(e.runQueue));
    else
      logLine("main tick task %s state=%d freq=%d PID=%d rq=%d bt=%f to=%f\n", itemPath(task),
              task->state.load(), task->attempts.load(), pid(task->worker), zp_queue_size(e.runQueue),
              double(task->startTime.load()), double(task->timeOut.load()));
    zp_queue_push_back(e.spareQueue, task);
  }
  zp_queue_swap(e.runQueue, e.spareQueue);
}

// The connection check reads the system's routing tables: ask it at most every quarter second
// rather than on every tick, which comes after every finished download.
bool online() {
  static uint32_t checkedAt = 0;
  static bool answer = false;
  static bool checked = false;
  uint32_t now = platformTick();
  // Only a positive answer is kept for 250 ms; after a negative one the check is asked on every
  // call, so a returning connection is noticed at the next turn.
  if (!checked || !answer || now - checkedAt >= 250) {
    zp_online_check check = engine().onlineCheck;
    answer = check != nullptr ? check() : platformIsOnline();
    checkedAt = now;
    checked = true;
  }
  return answer;
}

// Sleeps until a worker reports or the idle wait is over.
void waitForWork() {
  Engine& e = engine();
  std::unique_lock<std::mutex> lock(e.wakeMutex);
  // The flag preserves a report that came before the wait began. Several reports may merge into
  // one, which is enough because completionPass looks at every running task.
  e.wakeCv.wait_for(lock, kIdleWait, [&] { return e.wakePending; });
  e.wakePending = false;
}

void* mainLoop(void* block, bool pooled) {
  Engine& e = engine();
  int bytesTotal = 0;
  // The 12-byte block filled by updateStart holds the finish pointer in its first 8 bytes and the
  // int total in the last 4.
  memcpy(&bytesTotal, static_cast<char*>(block) + 8, sizeof bytesTotal);
  { std::lock_guard<std::mutex> wait(dispatchLock()); }  // until updateStart recorded us
  zp_thread* self = e.mainLoopThread;
  double cpuStart = threadCpuSeconds();

  zp_thread_lock(e.threads, self);
  char* statePath = zp_format_string("%s%s", e.localRoot,
                                     configValue(&manifestConfig, "Local") ? configValue(&manifestConfig, "Local") : "");
  e.stateDb = zp_sqlite_open(statePath);
  zp_free(statePath);
  if (!e.stateDb) {
    zp_thread_unlock(e.threads, self);
    return nullptr;
  }
  if (pooled) {
    for (int i = 0; i < e.slotCount; ++i) {
      zp_worker_slot* slot = &e.slots[i];
      std::lock_guard<std::mutex> lock(slot->mutex);  // the worker reads its identity under it
      slot->worker = zp_thread_run(e.threads, pooledWorker, noExit, 12, slot, intptr_t(bytesTotal));
    }
  }
  zp_thread_unlock(e.threads, self);
  // Without a transaction the rows are written one by one; both loops go on so that pooled
  // workers already started are never left running.
  zp_sqlite_begin(e.stateDb);

  while (anyQueueBusy()) {
    // While offline nothing is installed or started, but the queues stay as they are and the loop
    // goes on once the connection is back.
    if (!online()) {
      std::this_thread::sleep_for(kOfflineWait);
      continue;
    }
    int64_t now = nowSeconds();
    // Whole seconds and a strict comparison: after a tick at 100, the next statistics come at 111,
    // not at 110.
    bool statistics = now - e.lastTickTime > 10;
    if (statistics) {
      e.lastTickTime = now;
      logLine("main tick1 rq=%d uq=%d wq=%d\n", zp_queue_size(e.runQueue),
              zp_queue_size(e.retryQueue), zp_queue_size(e.waitQueue));
    }
    zp_thread_lock(e.threads, self);
    // Runs before dispatchTasks so that places freed by finished downloads are filled again in the
    // same turn.
    completionPass(pooled, bytesTotal);
    zp_queue* source = zp_queue_size(e.retryQueue) > 0 ? e.retryQueue : e.waitQueue;
    if (statistics) {
      logLine("main tick2 rq=%d uq=%d wq=%d\n", zp_queue_size(e.runQueue),
              zp_queue_size(e.retryQueue), zp_queue_size(e.waitQueue));
      // An empty source means that both retryQueue and waitQueue are empty, so single tasks are
      // listed only near the end, when just the running ones are left.
      if (!zp_queue_is_full(e.runQueue) && zp_queue_size(source) == 0) statisticsMove(pooled);
    }
    dispatchTasks(pooled, bytesTotal);
    zp_thread_unlock(e.threads, self);
    if (anyQueueBusy()) waitForWork();
  }

  if (pooled) {
    e.loopCpuSeconds = threadCpuSeconds() - cpuStart;
    // Raised before the workers are woken and stopped. The database is closed only after the last
    // of them has been stopped.
    e.loopFinished.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < e.slotCount; ++i) {
      e.slots[i].wake.notify_all();
      zp_thread_stop(e.threads, e.slots[i].worker);
    }
    zp_sqlite_end(e.stateDb);
    zp_sqlite_close(e.stateDb);
    e.stateDb = nullptr;
  } else {
    zp_sqlite_end(e.stateDb);
    zp_sqlite_close(e.stateDb);
    e.stateDb = nullptr;
    // Stored before loopFinished, so whoever sees the loop finished also sees this value.
    e.loopCpuSeconds = threadCpuSeconds() - cpuStart;
    e.loopFinished.store(true);
  }
  return nullptr;
}

void* oldLoop(void* block) { return mainLoop(block, false); }
void* newLoop(void* block) { return mainLoop(block, true); }

void finishUpdate(void* block) {
  Engine& e = engine();
  zp_finish_callback finish = nullptr;
  memcpy(&finish, block, sizeof finish);
  // Must come before release is freed below, because the callback is handed that text.
  if (finish) finish(e.release ? e.release : "", e.bytesTotal);
  releaseRunQueues(e);
  e.bytesDone.store(0);
  e.mainLoopThread = nullptr;
  zp_strfree(&e.release);
  zp_strfree(&e.cdnBase);
}

}  // namespace

void freeTask(zp_task* task) {
  if (!task) return;
  freeItem(task->item);
  zp_free(task->localPath);
  zp_free(task->tempPath);
  delete task;
}

void requeueFailed(zp_task* task) {
  Engine& e = engine();
  task->failures++;
  // The pauses run 250, 500, 1000, 2000 and 4000 ms. From the sixth failure on the shift stays at
  // 5, which gives 8000 and is cut to 4000, so a large failure count cannot overflow the shift.
  int shift = task->failures - 1 < 5 ? task->failures - 1 : 5;
  uint32_t pause = kFirstPauseMs << shift;
  if (pause > kMaxPauseMs) pause = kMaxPauseMs;
  task->notBeforeTick = platformTick() + pause;
  if (!zp_queue_push_front(e.retryQueue, task)) freeTask(task);
}

// Never returns null, so the result can go straight into a %s of a log line.
const char* itemPath(const zp_task* task) {
  return task && task->item && task->item->path ? task->item->path : "";
}

// A label for log lines cut from the pointer's value, not a process number; it must not be turned
// back into a pointer.
int pid(const void* thread) { return int(reinterpret_cast<intptr_t>(thread)); }

int64_t nowSeconds() { return int64_t(time(nullptr)); }

}  // namespace zpupdate

using namespace zpupdate;

ZP_API void updateStart(zp_finish_callback finish) {
  Engine& e = engine();
  if (!e.manifestLoaded || !e.threads || e.mainLoopThread) return;
  e.lastTickTime = nowSeconds();
  bool pooled = e.pooled;
  zp_thread* thread;
  {
    // The new thread takes this lock before it reads mainLoopThread; without it the loop could
    // start with a null identity.
    std::lock_guard<std::mutex> lock(dispatchLock());
    thread = zp_thread_run(e.threads, pooled ? newLoop : oldLoop, finishUpdate, 12,
                           reinterpret_cast<void*>(finish), intptr_t(e.bytesTotal));
    e.mainLoopThread = thread;
  }
  logLine("%s PID=%d tp=%d\n", pooled ? "start new loop thread" : "start old loop thread",
          pid(thread), zp_queue_size(e.threads));
}

// Meant to be polled: false until the loop has finished, then one call does the closing work and
// later calls return true at once.
ZP_API bool updateComplete(void) {
  Engine& e = engine();
  if (e.completionDone.load()) return true;
  if (!e.loopFinished.load()) return false;
  // Set before the closing work, so a finish callback that calls updateComplete gets true instead
  // of stopping the thread a second time.
  e.completionDone.store(true);
  logLine("%s PID=%d tp=%d\n", "close loop thread", pid(e.mainLoopThread), zp_queue_size(e.threads));
  zp_thread_stop(e.threads, e.mainLoopThread);
  // Needs both localRoot and the manifest's database names, so it must run before the two are
  // released below, and after the loop thread has closed the state database.
  removeStaleFiles();
  releaseManifest();
  zp_strfree(&e.localRoot);
  closeEngineLog("Launcher Quit.");
  return true;
}

ZP_API double updateMainLoopCpuSeconds(void) { return engine().loopCpuSeconds; }
