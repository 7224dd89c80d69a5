// zpupdate: runs one whole update without a window.
//
// Fetches BASE_URL/update.xml, brings INSTALL_DIR up to the release it names and exits 0 when
// the update completed; any other exit code names the class of failure (tools/common/
// exit_codes.h), and the message on standard error names its cause.
#include <getopt.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/exit_codes.h"
#include "tools/common/progress.h"
#include "tools/zpupdate/failure.h"
#include "tools/zpupdate/verify.h"
#include "zephane/update.h"

namespace {

const char kUsage[] =
    "usage: zpupdate [OPTIONS] BASE_URL INSTALL_DIR\n"
    "       zpupdate --verify [OPTIONS] INSTALL_DIR\n"
    "       zpupdate --repair [OPTIONS] BASE_URL INSTALL_DIR\n"
    "\n"
    "Brings INSTALL_DIR up to date with the release published under BASE_URL: fetches\n"
    "BASE_URL/update.xml, the release's package database and every changed package, puts each\n"
    "file in place only once it is whole and its digest is right, and removes files the release\n"
    "no longer has. Files the release never had are left alone. INSTALL_DIR and its missing\n"
    "parents are made once the manifest has arrived. BASE_URL may be http:// or https://.\n"
    "\n"
    "--verify reads every file of the release installed in INSTALL_DIR on all cores, checks its\n"
    "digest against the release's and lists on standard output each file that differs, is\n"
    "missing, or is extra (not the release's: those are left alone and do not count). Exit 0\n"
    "when every file is the release's, 7 when some differ or are missing. --repair does the\n"
    "same check, then updates from BASE_URL, fetching the files that differ or are missing\n"
    "again, and ends with the release's exact files.\n"
    "\n"
    "Options:\n"
    "  --verify            check INSTALL_DIR against its installed release; fetch nothing\n"
    "  --repair            check, then update, fetching what differs again\n"
    "  --new-loop          use the pooled download workers instead of a thread per file\n"
    "  --encrypted         the release database is DES-enciphered\n"
    "  --cipher-key KEY    the key text of an enciphered database (default 718305573)\n"
    "  --attempts N        attempts of one package in a row before the update fails (default 10)\n"
    "  --log FILE          write the engine log to FILE (default: Launcher.txt in the current\n"
    "                      folder)\n"
    "  --stats             print the main loop's CPU time at the end (standard output)\n"
    "  -q, --quiet         no progress and no summary; errors only\n"
    "  -v, --verbose       also the settings, each installed file and each retried attempt\n"
    "  -h, --help          show this text\n"
    "  --version           show the program's version\n"
    "\n"
    "Progress goes to standard error: a bar with percent, speed and time left on a terminal,\n"
    "plain lines otherwise; every failed attempt is reported (it is retried). SIGINT or SIGTERM\n"
    "stops the update cleanly: every file is whole, and the next run goes on from there.\n"
    "\n"
    "Exit status (shared with zpmake):\n";

struct Options {
  std::string base;
  std::string installDir;
  bool newLoop = false;
  bool encrypted = false;
  bool stats = false;
  bool verify = false;
  bool repair = false;
  const char* cipherKey = nullptr;
  int attempts = 0;  // 0: the engine's default
  std::string logPath = "Launcher.txt";
  Verbosity verbosity = Verbosity::Normal;
};

// Filled by the engine's main loop thread, read by ours.
std::atomic<int64_t> bytesDone{0};
std::atomic<int64_t> filesDone{0};
std::mutex notesMutex;
std::vector<std::string> notes;
std::string lastFile;
int bytesTotal = 0;       // set before the main loop starts
bool verbose = false;     // likewise
std::atomic<int> stopSignal{0};

void onSignal(int number) { stopSignal.store(number); }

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
  if (verbose) notes.push_back("installed " + lastFile);
}

void onFinish(const char*, int) {}

std::string timeLeft(double seconds) {
  if (seconds < 0 || seconds > 360000) return "";
  int s = int(seconds + 0.5);
  char text[32];
  snprintf(text, sizeof text, "%d:%02d left", s / 60, s % 60);
  return text;
}

int usageError(const std::string& message) { return reportUsageError("zpupdate", message); }

int fail(const std::string& message, int code) {
  fprintf(stderr, "zpupdate: %s\n", message.c_str());
  return code;
}

// Fills options; returns -1 to go on, else the exit code to end with.
int parseArguments(int argc, char** argv, Options& options) {
  enum { kNewLoop = 256, kEncrypted, kCipherKey, kAttempts, kLog, kStats, kVersion, kVerify,
         kRepair };
  static const option longOptions[] = {
      {"new-loop", no_argument, nullptr, kNewLoop},
      {"encrypted", no_argument, nullptr, kEncrypted},
      {"cipher-key", required_argument, nullptr, kCipherKey},
      {"attempts", required_argument, nullptr, kAttempts},
      {"log", required_argument, nullptr, kLog},
      {"stats", no_argument, nullptr, kStats},
      {"verify", no_argument, nullptr, kVerify},
      {"repair", no_argument, nullptr, kRepair},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":qvh", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        fputs(kUsage, stdout);
        fputs(exitCodeTable().c_str(), stdout);
        return kExitOk;
      case kVersion:
        printVersion("zpupdate");
        return kExitOk;
      case kNewLoop:
        options.newLoop = true;
        break;
      case kEncrypted:
        options.encrypted = true;
        break;
      case kCipherKey:
        options.cipherKey = optarg;
        break;
      case kAttempts: {
        char* end = nullptr;
        long n = strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || n < 1 || n > INT_MAX) {
          return usageError(std::string("--attempts needs a whole number from 1: ") + optarg);
        }
        options.attempts = static_cast<int>(n);
        break;
      }
      case kLog:
        options.logPath = optarg;
        break;
      case kStats:
        options.stats = true;
        break;
      case kVerify:
        options.verify = true;
        break;
      case kRepair:
        options.repair = true;
        break;
      default:
        if (!takeVerbosity(c, &options.verbosity)) return usageError(optionMistake(c, argv));
    }
  }
  if (options.verify && options.repair) return usageError("--verify and --repair exclude each other");
  if (options.verify) {
    if (argc - optind != 1) return usageError("--verify takes INSTALL_DIR alone");
    options.installDir = argv[optind];
    if (options.installDir.empty()) return usageError("INSTALL_DIR is empty");
    return -1;
  }
  if (argc - optind != 2) {
    return usageError(argc - optind < 2 ? "BASE_URL and INSTALL_DIR are needed"
                                        : "more than BASE_URL and INSTALL_DIR given");
  }
  options.base = argv[optind];
  options.installDir = argv[optind + 1];
  if (options.base.empty()) return usageError("BASE_URL is empty");
  if (options.installDir.empty()) return usageError("INSTALL_DIR is empty");
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int code = parseArguments(argc, argv, options); code >= 0) return code;
  const bool quiet = options.verbosity == Verbosity::Quiet;
  verbose = options.verbosity == Verbosity::Verbose;

  std::string base = options.base;
  if (!base.empty() && base.back() != '/') base += '/';
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(options.installDir, ec);
  std::string root = dir.lexically_normal().string();
  if (root.empty() || root.back() != '/') root += '/';
  if (options.verify) return verifyInstallation(root, false, options.verbosity);
  if (options.repair) {
    if (int code = verifyInstallation(root, true, options.verbosity); code >= 0) return code;
  }

  updateSetLoop(options.newLoop ? ZP_LOOP_POOLED : ZP_LOOP_PER_TASK);
  updateSetCipherKey(options.cipherKey);
  updateSetLogPath(options.logPath.c_str());
  if (options.attempts > 0) updateSetAttemptBound(options.attempts);
  if (verbose) {
    fprintf(stderr, "zpupdate: manifest %supdate.xml, installation %s, %s, engine log %s\n",
            base.c_str(), root.c_str(),
            options.newLoop ? "pooled download workers" : "a download thread per file",
            options.logPath.c_str());
  }

  const int total = zpUpdate(base.c_str(), root.c_str(), onProgress, options.encrypted);
  zp_update_failure failure{};
  updateLastFailure(&failure);
  switch (updatePlanStatus()) {
    case ZP_PLAN_NO_MANIFEST:
      return fail(describeFetch("cannot fetch the manifest", failure, base + "update.xml"),
                  kExitManifest);
    case ZP_PLAN_NOT_WRITABLE:
      return fail(describeWrite(failure, root), kExitNotWritable);
    case ZP_PLAN_NO_STATE_DB:
      return fail("cannot open the state database " +
                      (failure.path[0] != '\0' ? std::string(failure.path) : "in " + root) +
                      describeSystemError(failure) + "; see " + options.logPath,
                  kExitStateDb);
    case ZP_PLAN_BAD_MANIFEST:
      return fail("the manifest " + base + "update.xml is malformed or names unsafe database " +
                      "files; see " + options.logPath,
                  kExitUnsafeManifest);
    default:
      break;
  }
  // Without a release database the run still starts and ends, so that the engine closes its
  // state and log as after any update; it has nothing to fetch.
  const bool noRelease = updatePlanStatus() == ZP_PLAN_NO_RELEASE_DB;

  bytesTotal = total;
  Progress progress("update", quiet ? nullptr : stderr);
  progress.setTotals(0, total > 0 ? total : 0);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  updateStart(onFinish);
  auto start = std::chrono::steady_clock::now();
  bool stopAsked = false;
  for (;;) {
    if (stopSignal.load() != 0 && !stopAsked) {
      stopAsked = true;
      updateStop();
    }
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
  if (options.stats) printf("main-loop-cpu-seconds=%.6f\n", updateMainLoopCpuSeconds());

  if (noRelease && failure.kind == ZP_FAIL_NOT_WRITABLE) {
    return fail(describeWrite(failure, root), kExitNotWritable);
  }
  if (noRelease) {
    return fail(describeFetch("cannot fetch or read the release database", failure, "") +
                    "; nothing was updated",
                kExitReleaseDb);
  }
  updateLastFailure(&failure);
  switch (updateRunStatus()) {
    case ZP_RUN_STOPPED:
      return fail(std::string("stopped by ") +
                      (stopSignal.load() == SIGTERM ? "SIGTERM" : "SIGINT") +
                      "; every installed file is whole, and running again goes on from here",
                  kExitStopped);
    case ZP_RUN_FAILED:
      if (failure.kind == ZP_FAIL_NOT_WRITABLE) {
        return fail(describeWrite(failure, root), kExitNotWritable);
      }
      return fail(describeFetch("a package failed too many attempts in a row", failure, "") +
                      "; running again goes on from here",
                  kExitDownloads);
    default:
      break;
  }
  if (!quiet) fprintf(stderr, "zpupdate: %s is up to date\n", root.c_str());
  return kExitOk;
}
