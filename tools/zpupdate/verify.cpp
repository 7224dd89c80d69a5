/*
 * Runs the engine's check of an installed release on a second thread while the calling thread
 * redraws a progress bar from shared atomic counters. The engine's callbacks raise those counters
 * and collect the findings, which are printed once the check has been joined. The result then
 * decides the return value: an exit code for a plain check, or -1 for a repair, which main takes
 * as leave to go on with the update.
 */
#include "tools/zpupdate/verify.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/exit_codes.h"
#include "tools/common/progress.h"
#include "zephane/verify.h"

namespace {

// Filled by the engine's reading threads, read by the thread that draws the progress.
struct Shared {
  std::atomic<int64_t> files{0}, bytes{0}, filesTotal{0}, bytesTotal{0};
  std::vector<std::pair<std::string, int>> findings;  // the verifying thread's only
};

// Several reading threads report at once: the largest count wins, so the bar never goes back.
void raise(std::atomic<int64_t>& value, int64_t seen) {
  int64_t now = value.load();
  // A failed exchange reloads now, so the loop ends as soon as another thread has stored as much.
  // With 40 stored and reports of 55 and 50 racing, a 50 that loses to the 55 sees 55 and stops.
  while (now < seen && !value.compare_exchange_weak(now, seen)) {
  }
}

void onProgress(int64_t files, int64_t bytes, int64_t filesTotal, int64_t bytesTotal,
                void* context) {
  Shared* shared = static_cast<Shared*>(context);
  shared->filesTotal.store(filesTotal);
  shared->bytesTotal.store(bytesTotal);
  raise(shared->files, files);
  raise(shared->bytes, bytes);
}

// The path is copied into a string, so the finding does not depend on the engine's pointer after
// the call.
void onFile(const char* path, int finding, void* context) {
  static_cast<Shared*>(context)->findings.emplace_back(path != nullptr ? path : "", finding);
}

const char* findingName(int finding) {
  switch (finding) {
    case ZP_VERIFY_DIFFERS: return "differs";
    case ZP_VERIFY_MISSING: return "missing";
    default: return "extra";
  }
}

}  // namespace

int verifyInstallation(const std::string& root, bool repair, Verbosity verbosity) {
  const bool quiet = verbosity == Verbosity::Quiet;
  Shared shared;
  zp_verify_result result{};
  std::atomic<bool> finished{false};
  // The check runs on its own thread so that this one can draw the progress as it goes.
  std::thread check([&] {
    updateVerify(root.c_str(), repair, onFile, onProgress, &shared, &result);
    finished.store(true);
  });
  {
    Progress progress(repair ? "repair check" : "verify", quiet ? nullptr : stderr);
    for (bool last = false; !last;) {
      // Read before the counters: once it is true, the figures drawn in this last pass are the
      // final ones. Read after them, the bar could end on old figures.
      last = finished.load();
      progress.setTotals(shared.filesTotal.load(), shared.bytesTotal.load());
      progress.update(shared.files.load(), shared.bytes.load());
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After the join, result and findings can be read without a lock.
    check.join();
    progress.finish();
  }
  if (result.status != ZP_VERIFY_OK) {
    std::string why = result.status == ZP_VERIFY_NOT_INSTALLED
                          ? "no installation to check in " + root +
                                " (no update.xml naming its databases)"
                          : "the release database of the installation in " + root +
                                " cannot be read";
    if (repair) {
      if (!quiet) std::fprintf(stderr, "zpupdate: %s; updating it whole\n", why.c_str());
      return -1;
    }
    std::fprintf(stderr, "zpupdate: %s\n", why.c_str());
    return kExitReleaseDb;
  }
  for (const auto& [path, finding] : shared.findings) {
    std::printf("%s: %s\n", findingName(finding), path.c_str());
  }
  // Flushed before the summary, so the list comes first where both streams share a terminal.
  std::fflush(stdout);
  // Extra files are not counted: 2 differing, 1 missing and 5 extra give 3, and extras alone still
  // give kExitOk.
  const int64_t wrong = result.differing + result.missing;
  if (!quiet) {
    std::fprintf(stderr, "zpupdate: %lld files (%s) checked: ", static_cast<long long>(result.files),
                 Progress::formatBytes(static_cast<double>(result.bytes)).c_str());
    if (wrong == 0) {
      std::fprintf(stderr, "all are the release's");
    } else {
      std::fprintf(stderr, "%lld differ, %lld missing", static_cast<long long>(result.differing),
                   static_cast<long long>(result.missing));
    }
    if (result.extra > 0) {
      std::fprintf(stderr, "; %lld other files are not the release's and stay",
                   static_cast<long long>(result.extra));
    }
    std::fprintf(stderr, "\n");
    if (repair && wrong > 0) {
      std::fprintf(stderr, "zpupdate: fetching %lld files again\n", static_cast<long long>(wrong));
    }
  }
  // Also -1 when nothing is wrong, since the published release may be newer than the installed
  // one.
  if (repair) return -1;
  return wrong == 0 ? kExitOk : kExitNotWritable;
}
