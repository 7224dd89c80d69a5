// The unpack worker: puts a downloaded package in place, records it and tells the host. Runs on
// the main loop thread only, inside the completion pass.
//
// The download worker has already inflated the package and checked its digest and size while
// the bytes arrived, into a temporary file beside the target; installing is one rename, so the
// installed file is at every moment either its old or its new version.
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
  if (platformFileIdentity(task->transfer->tempPath) != task->transfer->fetched) {
    // Something else wrote or replaced the checked file since: never put that in place.
    run.log.line("install error. fileName=%s changed after its check\n", task->transfer->tempPath.c_str());
    (void)platformRemove(task->transfer->tempPath);
    task->transfer->lastFailure = Failure::kTransient;
    task->transfer->lastCode = task->transfer->lastErrno = 0;
    task->transfer->lastStatus = 0;
    task->transfer->lastReason = "changed after its check";
    retry(task);
    return;
  }
  // The worker gave the temporary the release's mode before its check, so the file is never in
  // place with the wrong one.
  bool renamed = platformRename(task->transfer->tempPath, task->transfer->localPath);
  if (!renamed && errno == ENOENT && zp_file_find(task->transfer->tempPath.c_str())) {
    // Packages arrive in the download folder: the file's own folders may not exist yet.
    zp_folder_make(task->transfer->localPath.c_str());
    renamed = platformRename(task->transfer->tempPath, task->transfer->localPath);
  }
  if (!renamed) {
    int error = errno;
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

bool applyMode(const std::string& path, bool executable) {
  return platformSetMode(path, (executable ? 0755u : 0644u) & ~processUmask());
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
