// Download workers: the old loop's thread per task (downloadTask) and the new loop's long-lived
// workers (pooledWorker), and the streaming fetch both stand on.
//
// A package is never held in memory: libcurl hands the body over in pieces, which are digested
// and (for a gzip package) inflated straight into a temporary file beside the target. The task is
// marked done only once that file is complete, its digest is the item's md5 and its size the
// item's capacity, so whatever the network did, the installer only ever renames a whole, right
// file into place.
#include <curl/curl.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "engine/update/run.h"
#include "platform/platform.h"
#include "runtime/md5_internal.h"
#include "zephane/config.h"
#include "zephane/files.h"
#include "zephane/strings.h"

namespace engine::update {
namespace {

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

std::mutex& curlGlobalMutex() {
  static std::mutex m;
  return m;
}

constexpr size_t kOutChunk = 256 * 1024;

// Where the bytes of one response go.
struct Sink {
  CURL* easy = nullptr;
  const char* tempPath = nullptr;
  bool gzip = false;
  FILE* file = nullptr;
  bool statusKnown = false;
  bool discard = false;  // not a 200 response: its body is not the package
  bool writeFailed = false;
  bool tooLong = false;  // a plain package longer than its file: not the package
  zp::Md5 md5;
  int64_t received = 0;
  int64_t produced = 0;
  int64_t expectSize = -1;
  z_stream zs{};
  bool zReady = false;
  bool zEnded = false;
  int zError = 0;
  std::unique_ptr<unsigned char[]> out;

  ~Sink() {
    if (zReady) inflateEnd(&zs);
    if (file) fclose(file);
  }

  bool open() {
    if (file) return true;
    zp_folder_make(tempPath);
    file = fopen(tempPath, "wb");
    if (!file) {
      writeFailed = true;
      return false;
    }
    setvbuf(file, nullptr, _IOFBF, 1 << 16);
    return true;
  }

  bool writeOut(const void* data, size_t length) {
    if (length == 0) return true;
    if (fwrite(data, 1, length, file) != length) {
      writeFailed = true;
      return false;
    }
    produced += int64_t(length);
    return true;
  }

  // Inflates what arrived; a stream that is damaged, or longer than the file it should give,
  // stops inflating (the digest still decides whether the download itself was right).
  bool inflatePiece(const unsigned char* data, size_t length) {
    if (zEnded || zError) return true;
    if (!zReady) {
      if (inflateInit2(&zs, 31) != Z_OK) {
        zError = -7;
        return true;
      }
      zReady = true;
      out.reset(new unsigned char[kOutChunk]);
    }
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = unsigned(length);
    while (zs.avail_in > 0 && !zEnded) {
      zs.next_out = out.get();
      zs.avail_out = unsigned(kOutChunk);
      int r = inflate(&zs, Z_NO_FLUSH);
      size_t have = kOutChunk - zs.avail_out;
      if (!writeOut(out.get(), have)) return false;
      if (expectSize >= 0 && produced > expectSize) {
        zError = 1;
        return true;
      }
      if (r == Z_STREAM_END) {
        zEnded = true;
      } else if (r == Z_DATA_ERROR) {
        zError = -3;
        return true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        zError = -8;
        return true;
      } else if (r == Z_BUF_ERROR && have == 0) {
        break;
      }
    }
    return true;
  }
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  Sink* sink = static_cast<Sink*>(userdata);
  size_t length = size * count;
  if (!sink->statusKnown) {
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    sink->discard = status != 200;
    sink->statusKnown = true;
  }
  if (sink->discard) return length;
  // A server that sends more than the package holds would only fill the disk: stop it.
  if (!sink->gzip && sink->expectSize >= 0 && sink->received + int64_t(length) > sink->expectSize) {
    sink->tooLong = true;
    return 0;
  }
  if (!sink->open()) return 0;  // libcurl ends the transfer with a write error
  sink->md5.update(data, length);
  sink->received += int64_t(length);
  bool written = sink->gzip
                     ? sink->inflatePiece(reinterpret_cast<unsigned char*>(data), length)
                     : sink->writeOut(data, length);
  return written ? length : 0;
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  if (!b || a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void curlGlobalAcquire() {
  std::lock_guard<std::mutex> lock(curlGlobalMutex());
  curl_global_init(CURL_GLOBAL_ALL);
}

void curlGlobalRelease() {
  std::lock_guard<std::mutex> lock(curlGlobalMutex());
  curl_global_cleanup();
}

void* newEasy() { return curl_easy_init(); }

void freeEasy(void* easy) {
  if (easy) curl_easy_cleanup(static_cast<CURL*>(easy));
}

FetchResult fetchStreaming(void* curlEasy, const char* url, const char* tempPath, bool gzip,
                           int64_t expectSize, const char* expectDigest, int connectTimeout,
                           int timeoutSeconds) {
  FetchResult result;
  CURL* easy = static_cast<CURL*>(curlEasy);
  if (!easy) return result;
  Sink sink;
  sink.easy = easy;
  sink.tempPath = tempPath;
  sink.gzip = gzip;
  sink.expectSize = expectSize;

  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, long(connectTimeout));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, long(timeoutSeconds));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // The manifest names the content base: keep it, and every redirect, to plain web transfers
  // so that a hostile manifest cannot make us read local files or other protocols.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
  // A transfer with no overall limit (a manifest fetched before any manifest set one, or a
  // "downloadTimeOut" of 0) must still not hang for ever on a server that stopped sending.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);

  result.code = int(curl_easy_perform(easy));
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);

  bool complete = result.code == 0 && result.status == 200;
  if (complete && !sink.open()) complete = false;  // an empty body still makes its file
  if (sink.file) {
    if (fflush(sink.file) != 0 || ferror(sink.file)) sink.writeFailed = true;
    if (fclose(sink.file) != 0) sink.writeFailed = true;
    sink.file = nullptr;
  }
  result.writeFailed = sink.writeFailed;
  result.tooLong = sink.tooLong;
  if (complete && !sink.writeFailed) {
    result.digest = sink.md5.finishHex();
    if (expectDigest && !equalsIgnoringCase(result.digest, expectDigest)) {
      result.digestMismatch = true;
    } else if (gzip && (sink.zError || !sink.zEnded || (expectSize >= 0 && sink.produced != expectSize))) {
      result.unpackResult = sink.zError ? sink.zError : 1;
    } else if (!gzip && expectSize >= 0 && sink.produced != expectSize) {
      result.unpackResult = 1;
    } else {
      result.ok = true;
    }
  }
  if (!result.ok) remove(tempPath);
  return result;
}

bool fetchToFile(UpdateRun& run, const char* url, const char* path, const char* expectDigest,
                 bool gzip, int64_t expectSize, int attempts) {
  std::string temp = std::string(path) + kTempSuffix;
  curlGlobalAcquire();
  void* easy = newEasy();
  bool ok = false;
  for (int attempt = 1; attempt <= attempts && !ok; ++attempt) {
    FetchResult r = fetchStreaming(easy, url, temp.c_str(), gzip, expectSize, expectDigest,
                                   run.connectTimeout, run.downloadTimeout);
    if (r.ok) {
      if (rename(temp.c_str(), path) == 0) {
        ok = true;
        break;
      }
      run.log.line("fetch rename error. path=%s errno=%d\n", path, errno);
      remove(temp.c_str());
    } else if (r.digestMismatch) {
      run.log.line("fetch digest error. url=%s md5=%s want=%s\n", url, r.digest.c_str(),
               expectDigest);
    } else if (r.unpackResult) {
      run.log.line("unzip error. fileName=%s ret=%d 2\n", path, r.unpackResult);
    } else if (r.tooLong) {
      run.log.line("fetch size error. url=%s want=%lld\n", url, static_cast<long long>(expectSize));
    } else {
      run.log.line("fetch error. url=%s code=%d status=%ld write=%d\n", url, r.code, r.status,
               r.writeFailed ? 1 : 0);
    }
    if (attempt < attempts)
      std::this_thread::sleep_for(std::chrono::milliseconds(250 << (attempt - 1)));
  }
  freeEasy(easy);
  curlGlobalRelease();
  return ok;
}

int64_t timeoutFor(const UpdateRun& run, int32_t capacity) {
  float speed = run.speedEstimate.load();
  float t = float(capacity) / 1024.0f / speed;
  if (!(t > 6.0f)) t = 6.0f;
  return int64_t(t);
}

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

void wakeMainLoop(UpdateRun& run) {
  {
    std::lock_guard<std::mutex> lock(run.wakeMutex);
    run.wakePending = true;
  }
  run.wakeCv.notify_one();
}

namespace {

std::string packageUrl(const Task* task) {
  const UpdateRun& run = *task->run;
  return run.cdnBase + run.release + "/" + (task->item->md5 ? task->item->md5 : "") + ".pkg";
}

// Logs why an attempt that reached the end of its transfer still failed: a body whose digest is
// not the item's, a package that could not be written, or one longer than the file. who is "download" or "work".
void logBadBody(const char* who, const Task* task, const void* worker, const FetchResult& r,
                int id) {
  UpdateRun& run = *task->run;
  if (r.digestMismatch)
    run.log.line("%s digest error fileName = %s PID=%d md5=%s want=%s Id=%d\n", who, itemPath(task),
            pid(worker), r.digest.c_str(), task->item->md5, id);
  else if (r.writeFailed)
    run.log.line("%s write error fileName = %s PID=%d path=%s Id=%d\n", who, itemPath(task), pid(worker),
            task->tempPath.c_str(), id);
  else if (r.tooLong)
    run.log.line("%s size error fileName = %s PID=%d want=%d Id=%d\n", who, itemPath(task), pid(worker),
            task->item->capacity, id);
}

}  // namespace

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
  task->attempts++;
  task->state.store(ZP_TASK_RUNNING);
  task->startTime = nowSeconds();
  zp_thread_lock(run.threads, worker);
  curlGlobalAcquire();
  void* easy = newEasy();
  int64_t timeout = timeoutFor(run, task->item->capacity);
  task->timeOut = timeout;
  run.log.line("%s %s PID=%d dsize=%0.2f to=%f Id=%d\n", "download fileName =", itemPath(task),
           pid(worker), double(run.speedEstimate.load()), double(timeout), 10);
  std::string url = packageUrl(task);
  for (;;) {
    FetchResult r = fetchStreaming(easy, url.c_str(), task->tempPath.c_str(), task->item->compress != 0,
                                   task->item->capacity, task->item->md5, run.connectTimeout,
                                   int(timeout));
    run.log.line("%s %s PID=%d Id=%d\n", "download fileName =", itemPath(task), pid(worker), 11);
    task->timeOut = nowSeconds();
    task->speedSnapshot = run.speedEstimate.load();
    if (r.ok || r.unpackResult) {
      task->unpackResult = r.unpackResult;
      run.log.line("%s %s PID=%d Id=%d\n", "download fileName =", itemPath(task), pid(worker), 2);
      task->state.store(ZP_TASK_DONE);
      break;
    }
    if (r.code == CURLE_OPERATION_TIMEDOUT) {
      slowDown(run);
      if (task->attempts < run.attemptLimit) {
        task->attempts++;
        run.log.line("%s %s PID=%d code=%d state=%d Id=%d\n", "download error fileName =",
                 itemPath(task), pid(worker), r.code, task->state.load(), 5);
        continue;
      }
      task->state.store(ZP_TASK_FAILED);
      run.log.line("%s %s PID=%d code=%d state=%d Id=%d\n", "download error fileName =",
               itemPath(task), pid(worker), r.code, ZP_TASK_FAILED, 4);
      task->attempts = 0;
      break;
    }
    logBadBody("download", task, worker, r, 8);
    task->state.store(ZP_TASK_FAILED);
    run.log.line("%s %s PID=%d code=%d state=%d Id=%d\n", "download error fileName =",
             itemPath(task), pid(worker), r.code, ZP_TASK_FAILED, 6);
    break;
  }
  freeEasy(easy);
  curlGlobalRelease();
  zp_thread_unlock(run.threads, worker);
  run.log.line("%s %s PID=%d Id=%d\n", "download fileName =", itemPath(task), pid(worker), 3);
  wakeMainLoop(run);
  return nullptr;
}

void* pooledWorker(void* block) {
  WorkerSlot* slot = nullptr;
  memcpy(&slot, block, sizeof slot);
  UpdateRun& run = *slot->run;
  curlGlobalAcquire();
  void* easy = newEasy();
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
    zp_thread_lock(run.threads, worker);
    task->attempts++;
    task->state.store(ZP_TASK_RUNNING);
    task->startTime = nowSeconds();
    int64_t timeout = timeoutFor(run, task->item->capacity);
    task->timeOut = timeout;
    std::string url = packageUrl(task);
    FetchResult r = fetchStreaming(easy, url.c_str(), task->tempPath.c_str(), task->item->compress != 0,
                                   task->item->capacity, task->item->md5, run.connectTimeout,
                                   int(timeout));
    run.log.line("%s %s PID=%d Id=%d\n", "work start fileName =", itemPath(task), pid(worker), 1);
    task->timeOut = nowSeconds();
    task->speedSnapshot = run.speedEstimate.load();
    if (r.ok || r.unpackResult) {
      task->unpackResult = r.unpackResult;
      slot->task.store(nullptr);
      run.log.line("%s %s PID=%d Id=%d\n", "work success fileName =", itemPath(task),
               pid(worker), 2);
      task->state.store(ZP_TASK_DONE);  // last touch: the main loop may release the task now
    } else {
      int id = 5;
      if (r.code == CURLE_OPERATION_TIMEDOUT) {
        slowDown(run);
        task->attempts = 0;
        id = 3;
      }
      slot->task.store(nullptr);
      logBadBody("work", task, worker, r, 8);
      run.log.line("%s %s PID=%d code=%d state=%d Id=%d\n", "work error fileName =",
               itemPath(task), pid(worker), r.code, task->state.load(), id);
      task->state.store(ZP_TASK_FAILED);
    }
    zp_thread_unlock(run.threads, worker);
    wakeMainLoop(run);
  } while (!run.loopFinished.load());
  freeEasy(easy);
  curlGlobalRelease();
  return nullptr;
}

void noExit(void*) {}

}  // namespace engine::update
