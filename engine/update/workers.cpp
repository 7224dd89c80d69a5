// Download workers: the old loop's thread per task (downloadTask) and the new loop's long-lived
// workers (pooledWorker), both on the runtime's streaming fetch.
//
// A package is never held in memory: it is digested and (for a gzip package) inflated as it
// arrives, straight into a temporary file beside the target. The task is marked done only once
// that file is complete, its digest is the item's md5 and its size the item's capacity, so
// whatever the network did, the installer only ever renames a whole, right file into place.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/update/run.h"
#include "runtime/transfer.h"

namespace engine::update {
namespace {

// libcurl's "operation timed out": the one failure that slows the speed estimate down.
constexpr int kTimedOut = 28;

// The time-out of an attempt from the file's size and the shared speed estimate.
int64_t timeoutFor(const UpdateRun& run, int64_t capacity) {
  float speed = run.speedEstimate.load();
  float t = float(capacity) / 1024.0f / speed;
  if (!(t > 6.0f)) t = 6.0f;
  return int64_t(t);
}

// The shared estimate after a transfer that timed out.
void slowDown(UpdateRun& run) {
  std::atomic<float>& s = run.speedEstimate;
  float v = s.load();
  for (;;) {
    if (std::isnan(v)) return;
    float next = float(double(v) - 1.0);
    if (next < 10.0f) next = 10.0f;
    if (s.compare_exchange_weak(v, next)) return;
  }
}

// A failed attempt in a few words.
std::string attemptReason(const zp::FetchResult& r, int stallSeconds) {
  if (r.writeFailed) return std::string("cannot write: ") + std::strerror(r.writeErrno);
  if (r.shaMismatch) return "not the file the signed statement vouches for";
  if (r.digestMismatch) return "digest mismatch";
  if (r.overBound || r.tooLong) return "longer than the package";
  if (r.unpackResult != 0) return "cannot be unpacked to its size";
  if (r.status >= 300) return "HTTP " + std::to_string(r.status);
  switch (r.code) {
    case 0: return "incomplete";
    case kTimedOut: return "nothing received for " + std::to_string(stallSeconds) + " s";
    case 6: return "host not found";
    case 7: return "connection refused";
    case 18: case 52: case 55: case 56: return "connection broke off";
    case 42: return "stopped";
    default: return "network error " + std::to_string(r.code);
  }
}

// What a failed attempt says about the next one, kept on the task for the main loop.
void noteFailure(Task* task, const zp::FetchResult& r) {
  const UpdateRun& run = *task->run;
  task->transfer->lastCode = r.code;
  task->transfer->lastStatus = r.status;
  task->transfer->lastErrno = r.writeFailed ? r.writeErrno : 0;
  if (run.cancelTransfers.load()) {
    task->transfer->lastFailure = Failure::kCancelled;
  } else if (r.writeFailed && refusedByFolder(r.writeErrno)) {
    task->transfer->lastFailure = Failure::kNotWritable;
  } else if (r.shaMismatch) {
    task->transfer->lastFailure = Failure::kUntrusted;
  } else if (r.digestMismatch || r.tooLong || r.unpackResult != 0 ||
             (r.status >= 400 && r.status < 500 && r.status != 408 && r.status != 429)) {
    task->transfer->lastFailure = Failure::kPersistent;
  } else {
    task->transfer->lastFailure = Failure::kTransient;
  }
  task->transfer->lastReason = attemptReason(r, run.stallSeconds);
}

// One attempt of a task: its package streamed into the task's temporary file, which stays for
// the installer when it is complete and right.
zp::FetchResult fetchPackage(void* easy, Task* task) {
  UpdateRun& run = *task->run;
  zp::FetchOptions options;
  options.url = packageUrl(run, task->item);
  options.connectTimeout = run.connectTimeout;
  // A slow link is no failure, only one that stopped sending: the whole transfer has no time
  // limit, and what arrived before a stall is kept for the next attempt.
  options.timeoutSeconds = 0;
  options.lowSpeedSeconds = 0;
  options.stallSeconds = run.stallSeconds;
  zp::FileFetch what;
  what.tempPath = task->transfer->tempPath;
  what.partialPath = task->transfer->partialPath;
  what.startWriteback = task->item->capacity >= kWritebackBytes;
  what.gzip = task->item->compress != 0;
  what.expectSize = task->item->capacity;
  what.maxReceived = task->item->usize;
  what.expectDigest = task->item->md5 ? task->item->md5 : "";
  what.createMode = installMode(task->item->executable != 0);
  if (task->sha256 != nullptr) what.expectSha256 = *task->sha256;
  options.cancel = &run.cancelTransfers;
  options.arrived = &run.figures.bytesReceived;
  run.figures.transfers.fetch_add(1);
  zp::FetchResult r = zp::fetchFile(easy, options, what);
  run.figures.transfers.fetch_sub(1);
  // Only a partial an earlier update left counts as resumed: what this one kept of its own
  // attempts is already in the received figure.
  if (r.resumed > 0 && !task->transfer->fetchedBefore) run.figures.bytesResumed.fetch_add(r.resumed);
  task->transfer->fetchedBefore = true;
  if (r.resumed > 0) {
    run.log.line("download resumed fileName = %s from=%lld%s\n", itemPath(task),
                 static_cast<long long>(r.resumed), r.restarted ? " restarted" : "");
  }
  if (r.ok) {
    // The file is still this worker's own: it gets its place here, and the main loop only
    // records it. A file made by this fetch has its mode from the start; one it went on with
    // may have had another.
    if (r.resumed > 0 && !applyMode(task->transfer->tempPath, task->item->executable != 0))
      run.log.line("install mode error. fileName=%s errno=%d\n", task->transfer->tempPath.c_str(), errno);
    placeFetched(*task->transfer);
  }
  if (!r.ok) noteFailure(task, r);
  return r;
}

// Logs why an attempt that reached the end of its transfer still failed: a body whose digest is
// not the item's, a package that could not be written, or one longer than the file. who is
// "download" or "work".
void logBadBody(const char* who, const Task* task, const void* worker, const zp::FetchResult& r,
                int id) {
  UpdateRun& run = *task->run;
  if (r.digestMismatch)
    run.log.line("%s digest error fileName = %s PID=%d md5=%s want=%s Id=%d\n", who, itemPath(task),
                 pid(worker), r.digest.c_str(), task->item->md5, id);
  else if (r.writeFailed)
    run.log.line("%s write error fileName = %s PID=%d path=%s Id=%d\n", who, itemPath(task),
                 pid(worker), task->transfer->tempPath.c_str(), id);
  else if (r.tooLong)
    run.log.line("%s size error fileName = %s PID=%d want=%lld Id=%d\n", who, itemPath(task),
                 pid(worker), static_cast<long long>(task->item->capacity), id);
}

// One task on its own thread; returns the state the task ends in, which the caller publishes
// only once the worker's lock is released: the main loop stops (and destroys) a worker as soon
// as it sees the task done or failed.
int runDownload(Task* task, UpdateRun& run, zp_thread* worker) {
  task->transfer->attempts++;
  task->state.store(ZP_TASK_RUNNING);
  task->transfer->startTime = nowSeconds();
  ThreadLock lock(run.threads, worker);
  zp::CurlGlobalHold curl;
  zp::EasyHandle easy;
  int64_t timeout = timeoutFor(run, task->item->capacity);
  task->transfer->timeOut = timeout;
  run.log.line("%s %s PID=%d dsize=%0.2f to=%f Id=%d\n", "download fileName =", itemPath(task),
               pid(worker), double(run.speedEstimate.load()), double(timeout), 10);
  for (;;) {
    zp::FetchResult r = fetchPackage(easy.get(), task);
    run.log.line("%s %s PID=%d Id=%d\n", "download fileName =", itemPath(task), pid(worker), 11);
    task->transfer->timeOut = nowSeconds();
    task->transfer->speedSnapshot = run.speedEstimate.load();
    if (r.ok || r.unpackResult) {
      task->transfer->unpackResult = r.unpackResult;
      run.log.line("%s %s PID=%d Id=%d\n", "download fileName =", itemPath(task), pid(worker), 2);
      return ZP_TASK_DONE;
    }
    if (r.code == kTimedOut) {
      slowDown(run);
      if (task->transfer->attempts < run.attemptLimit && !run.cancelTransfers.load()) {
        task->transfer->attempts++;
        run.log.line("%s %s PID=%d code=%d state=%d Id=%d\n",
                     "download error fileName =", itemPath(task), pid(worker), r.code,
                     task->state.load(), 5);
        continue;
      }
      run.log.line("%s %s PID=%d code=%d state=%d Id=%d\n",
                   "download error fileName =", itemPath(task), pid(worker), r.code, ZP_TASK_FAILED,
                   4);
      task->transfer->attempts = 0;
      return ZP_TASK_FAILED;
    }
    logBadBody("download", task, worker, r, 8);
    run.log.line("%s %s PID=%d code=%d state=%d Id=%d\n",
                 "download error fileName =", itemPath(task), pid(worker), r.code, ZP_TASK_FAILED,
                 6);
    return ZP_TASK_FAILED;
  }
}

// One task on a pooled worker; the slot is free again when this returns.
void runPooled(WorkerSlot* slot, Task* task, UpdateRun& run, zp_thread* worker, void* easy) {
  ThreadLock lock(run.threads, worker);
  task->transfer->attempts++;
  task->state.store(ZP_TASK_RUNNING);
  task->transfer->startTime = nowSeconds();
  int64_t timeout = timeoutFor(run, task->item->capacity);
  task->transfer->timeOut = timeout;
  zp::FetchResult r = fetchPackage(easy, task);
  run.log.line("%s %s PID=%d Id=%d\n", "work start fileName =", itemPath(task), pid(worker), 1);
  task->transfer->timeOut = nowSeconds();
  task->transfer->speedSnapshot = run.speedEstimate.load();
  if (r.ok || r.unpackResult) {
    task->transfer->unpackResult = r.unpackResult;
    slot->task.store(nullptr);
    run.log.line("%s %s PID=%d Id=%d\n", "work success fileName =", itemPath(task), pid(worker), 2);
    task->state.store(ZP_TASK_DONE);  // last touch: the main loop may release the task now
    return;
  }
  int id = 5;
  if (r.code == kTimedOut) {
    slowDown(run);
    task->transfer->attempts = 0;
    id = 3;
  }
  slot->task.store(nullptr);
  logBadBody("work", task, worker, r, 8);
  run.log.line("%s %s PID=%d code=%d state=%d Id=%d\n", "work error fileName =", itemPath(task),
               pid(worker), r.code, task->state.load(), id);
  task->state.store(ZP_TASK_FAILED);
}

}  // namespace

bool fetchToFile(UpdateRun& run, const std::string& url, const std::string& path,
                 const PlanFetch& what, FetchFailure* failure) {
  zp::FetchOptions options;
  options.connectTimeout = what.connectSeconds >= 0 ? what.connectSeconds : run.connectTimeout;
  options.timeoutSeconds = what.timeoutSeconds >= 0 ? what.timeoutSeconds : run.downloadTimeout;
  options.absenceIsAnswer = what.mayBeAbsent;
  return zp::fetchToFile(
      url, path, options, what.digest ? what.digest : "", what.gzip, what.size, what.attempts,
      [&run, failure](const std::string& line, const zp::FetchResult& r) {
        run.log.line("%s", line.c_str());
        if (failure == nullptr) return;
        failure->code = r.code;
        failure->status = r.status;
        failure->notWritable = r.renameFailed || r.writeFailed;
        failure->error = r.renameFailed ? r.renameErrno : r.writeErrno;
        failure->shaMismatch = r.shaMismatch;
        failure->overBound = r.overBound;
      },
      what.maxReceived, what.sha256 ? what.sha256 : "");
}

void wakeMainLoop(UpdateRun& run) {
  {
    std::lock_guard<std::mutex> lock(run.wakeMutex);
    run.wakePending = true;
  }
  run.wakeCv.notify_one();
}

void* downloadTask(void* block) {
  Task* task = nullptr;
  memcpy(&task, block, sizeof task);
  UpdateRun& run = *task->run;
  { std::lock_guard<std::mutex> wait(run.dispatchMutex); }
  zp_thread* worker = task->worker;
  if (!worker) {
    run.log.line("%s %s PID=%d Id=%d\n", "download fileName =", itemPath(task), 0, 7);
    task->state.store(ZP_TASK_FAILED);
    wakeMainLoop(run);
    return nullptr;
  }
  int state = ZP_TASK_FAILED;
  try {
    state = runDownload(task, run, worker);
  } catch (...) {
    // Nothing may leave a thread's entry; out of memory is one more failed attempt.
    run.log.line("download error fileName = %s: out of memory\n", itemPath(task));
  }
  task->state.store(state);
  run.log.line("%s %s PID=%d Id=%d\n", "download fileName =", itemPath(task), pid(worker), 3);
  wakeMainLoop(run);
  return nullptr;
}

void* pooledWorker(void* block) {
  WorkerSlot* slot = nullptr;
  memcpy(&slot, block, sizeof slot);
  UpdateRun& run = *slot->run;
  zp::CurlGlobalHold curl;
  zp::EasyHandle easy;
  do {
    zp_thread* worker;
    Task* task;
    {
      std::unique_lock<std::mutex> lock(slot->mutex);
      worker = slot->worker;
      task = slot->task.load();
      if (!worker || !task) {
        run.log.line("%s PID=%d\n", "work loop", pid(worker));
        // Idle: look again after 200 ms, or at once when the main loop hands over a task.
        slot->wake.wait_for(lock, std::chrono::milliseconds(200), [&] {
          return slot->task.load() != nullptr || run.loopFinished.load();
        });
        continue;
      }
    }
    try {
      runPooled(slot, task, run, worker, easy.get());
    } catch (...) {
      // Nothing may leave a thread's entry; out of memory is one more failed attempt.
      run.log.line("work error fileName = %s: out of memory\n", itemPath(task));
      slot->task.store(nullptr);
      task->state.store(ZP_TASK_FAILED);
    }
    wakeMainLoop(run);
  } while (!run.loopFinished.load());
  return nullptr;
}

void noExit(void*) {}

}  // namespace engine::update
