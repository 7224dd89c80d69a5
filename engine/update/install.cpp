// The unpack worker: records a downloaded package that its download worker put in place, and
// tells the host; a package that could not be put in place is queued again. Runs on the main
// loop thread only, inside the completion pass.
//
// The download worker has already inflated the package and checked its digest and size while
// the bytes arrived, into a temporary file in the download folder, and renamed it into place
// right after (placeFetched): the installed file is at every moment either its old or its new
// version, and the renames and the folders they need are made on the workers, side by side,
// rather than one after another on this thread.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/update/run.h"
#include "platform/file_system.h"
#include "zephane/files.h"
#include "zephane/strings.h"

namespace engine::update {
namespace {

// Runtime libraries that may stay in their old version when they cannot be replaced (another
// program may hold them); only at the installation root.
bool isRuntimeLibrary(const char* path) {
  return zp_strcmp(path, "msvcp140.dll") || zp_strcmp(path, "vcruntime140.dll") ||
         zp_strcmp(path, "vcruntime140_1.dll");
}

// The mask the process creates files with, read once.
unsigned processUmask() {
  static const unsigned mask = platformCreationMask();
  return mask;
}

// The install failed: the task goes back to the front of the retry queue to be fetched again.
void retry(Task* task) {
  task->state.store(ZP_TASK_PENDING);
  task->worker = nullptr;
  requeueFailed(task);
}

}  // namespace

void installTask(Task* task, int bytesTotal, bool pooledLoop) {
  if (!task) return;
  UpdateRun& run = *task->run;
  if (task->state.load() == ZP_TASK_FAILED) {
    run.log.line("%s %s PID=%d Id=%d\n", "download error =", itemPath(task), pid(task->worker), 0);
    task->state.store(ZP_TASK_PENDING);
    task->worker = nullptr;
    return;
  }
  zp_item* item = task->item;
  if (task->transfer->unpackResult != 0) {
    run.log.line("unzip error. fileName=%s ret=%d %d\n", task->transfer->tempPath.c_str(), task->transfer->unpackResult,
                 pooledLoop ? 3 : 1);
    task->transfer->unpackResult = 0;
    task->transfer->lastFailure = Failure::kPersistent;
    task->transfer->lastReason = "cannot be unpacked to its size";
    failureEndsUpdate(run, task);
    retry(task);
    return;
  }
  if (!task->transfer->placed) {
    int error = task->transfer->placeErrno;
    bool accepted = isRuntimeLibrary(item->path) && zp_file_find(task->transfer->tempPath.c_str());
    (void)platformRemove(task->transfer->tempPath);
    if (!accepted) {
      run.log.line("install error. fileName=%s errno=%d\n", task->transfer->localPath.c_str(), error);
      task->transfer->lastFailure = refusedByFolder(error) ? Failure::kNotWritable : Failure::kTransient;
      task->transfer->lastErrno = error;
      task->transfer->lastCode = 0;
      task->transfer->lastStatus = 0;
      task->transfer->lastReason = std::string("cannot be put in place: ") + std::strerror(error);
      failureEndsUpdate(run, task);
      retry(task);
      return;
    }
  }
  noteInstalled(run, item, task->transfer->localPath);
  run.figures.filesDone.fetch_add(1);
  run.figures.bytesInstalled.fetch_add(item->usize);
  int64_t done = run.bytesDone.fetch_add(item->usize) + item->usize;
  // The host's callback counts in 32 bits: past 2 GiB it is told the most it can hold.
  if (run.progress) {
    run.progress(task->transfer->localPath.c_str(), int(std::min<int64_t>(done, INT32_MAX)), bytesTotal);
  }
}

void placeFetched(TaskTransfer& transfer) {
  transfer.placed = platformRename(transfer.tempPath, transfer.localPath);
  if (!transfer.placed && errno == ENOENT) {
    // Packages arrive in the download folder: the file's own folders may not exist yet. (Had the
    // checked file itself gone, the second rename says so.)
    zp_folder_make(transfer.localPath.c_str());
    transfer.placed = platformRename(transfer.tempPath, transfer.localPath);
  }
  transfer.placeErrno = transfer.placed ? 0 : errno;
}

unsigned installMode(bool executable) { return executable ? 0755u : 0644u; }

bool applyMode(const std::string& path, bool executable) {
  return platformSetMode(path, installMode(executable) & ~processUmask());
}

bool modeMatches(unsigned mode, bool executable) { return ((mode & 0100) != 0) == executable; }

void installTaskExit(void* block) {
  Task* task = nullptr;
  int bytesTotal = 0;
  memcpy(&task, block, sizeof task);
  memcpy(&bytesTotal, static_cast<char*>(block) + 8, sizeof bytesTotal);
  installTask(task, bytesTotal, false);
}

}  // namespace engine::update
