// zpupdate: runs one whole update without a window.
//
//   zpupdate BASE_URL INSTALL_DIR [--new-loop] [--encrypted] [--cipher-key KEY] [--stats]
//
// Fetches BASE_URL/update.xml, brings INSTALL_DIR up to the release it names and exits 0 when
// the update completed. The engine log "Launcher.txt" is written in the current directory.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/progress.h"
#include "zephane/update.h"

namespace {

const char kUsage[] =
    "usage: zpupdate BASE_URL INSTALL_DIR [--new-loop] [--encrypted] [--cipher-key KEY] [--stats]\n"
    "\n"
    "Brings INSTALL_DIR up to date with the release published under BASE_URL: fetches\n"
    "BASE_URL/update.xml, the release's package database and every changed package, puts each\n"
    "file in place only once it is whole and its digest is right, and removes files the release\n"
    "no longer has. Files the release never had are left alone.\n"
    "\n"
    "  --new-loop        use the pooled download workers instead of a thread per file\n"
    "  --encrypted       the release database is DES-enciphered\n"
    "  --cipher-key KEY  the key text of an enciphered database (default 718305573)\n"
    "  --stats           print the main loop's CPU time at the end (standard output)\n"
    "  --help            this text\n"
    "\n"
    "Progress goes to standard error: a bar with percent, speed and time left on a terminal,\n"
    "plain lines otherwise; every failed attempt is reported (it is retried). The engine log\n"
    "Launcher.txt is written in the current directory.\n"
    "\n"
    "Exit status: 0 the update completed; 1 bad arguments; 2 the manifest could not be fetched;\n"
    "3 the state database could not be opened or the folder cannot be written; 4 the release\n"
    "database could not be fetched or read; 5 the manifest names unsafe database files; 8 a file\n"
    "kept failing or could not be written (the cause is printed; what was installed stays).\n";

// Filled by the engine's main loop thread, read by ours.
std::atomic<int64_t> bytesDone{0};
std::atomic<int64_t> filesDone{0};
std::mutex notesMutex;
std::vector<std::string> notes;
std::string lastFile;
int bytesTotal = 0;  // set before the main loop starts

// An installed file comes with (path, bytes done, bytes total); a failed attempt with (path, 0,
// the attempt counter).
void onProgress(const char* path, int done, int total) {
  std::lock_guard<std::mutex> lock(notesMutex);
  if (done == 0 && total != bytesTotal) {
    notes.push_back(std::string("failed attempt ") + std::to_string(total) + ": " +
                    (path ? path : "") + " (will retry)");
    return;
  }
  bytesDone.store(done);
  filesDone.fetch_add(1);
  lastFile = path ? path : "";
}

std::atomic<bool> finished{false};
void onFinish(const char*, int) { finished.store(true); }

std::string timeLeft(double seconds) {
  if (seconds < 0 || seconds > 360000) return "";
  int s = int(seconds + 0.5);
  char text[32];
  snprintf(text, sizeof text, "%d:%02d left", s / 60, s % 60);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool newLoop = false, encrypted = false, stats = false;
  const char* cipherKey = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--new-loop") {
      newLoop = true;
    } else if (a == "--encrypted") {
      encrypted = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--cipher-key" && i + 1 < argc) {
      cipherKey = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      fprintf(stderr, "zpupdate: unknown option %s\n\n%s", a.c_str(), kUsage);
      return 1;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    fputs(kUsage, stderr);
    return 1;
  }
  std::string base = positional[0];
  if (base.empty() || base.back() != '/') base += '/';
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(positional[1], ec);
  std::string root = dir.lexically_normal().string();
  if (root.empty() || root.back() != '/') root += '/';
  std::filesystem::create_directories(root, ec);

  updateSetLoop(newLoop ? ZP_LOOP_POOLED : ZP_LOOP_PER_TASK);
  updateSetCipherKey(cipherKey);

  int total = zpUpdate(base.c_str(), root.c_str(), onProgress, encrypted);
  switch (updatePlanStatus()) {
    case ZP_PLAN_NO_MANIFEST:
      fprintf(stderr, "zpupdate: cannot fetch the manifest %supdate.xml\n", base.c_str());
      return 2;
    case ZP_PLAN_NO_STATE_DB:
      fprintf(stderr, "zpupdate: cannot open the state database in %s\n", root.c_str());
      return 3;
    case ZP_PLAN_NOT_WRITABLE: {
      zp_update_failure failure;
      updateLastFailure(&failure);
      fprintf(stderr, "zpupdate: cannot write %s: %s\n", failure.path,
              strerror(failure.system_error));
      return 3;
    }
    case ZP_PLAN_BAD_MANIFEST:
      fprintf(stderr, "zpupdate: the manifest names unsafe database files; see Launcher.txt\n");
      return 5;
    default:
      break;
  }
  bool noRelease = updatePlanStatus() == ZP_PLAN_NO_RELEASE_DB;

  bytesTotal = total;
  Progress progress("update");
  progress.setTotals(0, total > 0 ? total : 0);
  updateStart(onFinish);
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool complete = updateComplete();
    std::vector<std::string> pending;
    std::string file;
    {
      std::lock_guard<std::mutex> lock(notesMutex);
      pending.swap(notes);
      file = lastFile;
    }
    for (const std::string& n : pending) progress.note(n);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t done = bytesDone.load();
    std::string current;
    if (done > 0 && total > 0) current = timeLeft(double(total - done) * elapsed / double(done));
    if (!file.empty()) current += (current.empty() ? "" : "  ") + file.substr(root.size());
    progress.update(filesDone.load(), done, current.c_str());
    if (complete) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  progress.finish();
  if (stats) printf("main-loop-cpu-seconds=%.6f\n", updateMainLoopCpuSeconds());
  if (updateRunStatus() == ZP_RUN_FAILED) {
    zp_update_failure failure;
    updateLastFailure(&failure);
    if (failure.kind == ZP_FAIL_NOT_WRITABLE)
      fprintf(stderr, "zpupdate: cannot write %s: %s\n", failure.path,
              strerror(failure.system_error));
    else
      fprintf(stderr, "zpupdate: %s keeps failing (HTTP status %d, transfer code %d); gave up\n",
              failure.url, failure.http_status, failure.transfer_code);
    return 8;
  }
  if (noRelease) {
    fprintf(stderr, "zpupdate: cannot fetch or read the release database; nothing was updated\n");
    return 4;
  }
  fprintf(stderr, "zpupdate: %s is up to date\n", root.c_str());
  return 0;
}
