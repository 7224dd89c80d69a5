// zpupdate: runs one whole update without a window.
//
// Fetches BASE_URL/update.xml, brings INSTALL_DIR up to the release it names and exits 0 when
// the update completed; any other exit code names the class of failure (tools/common/
// exit_codes.h), and the message on standard error names its cause.
#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "tools/common/cli.h"
#include "tools/common/exit_codes.h"
#include "tools/common/paths.h"
#include "tools/common/progress.h"
#include "tools/zpupdate/events.h"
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
    "One update at a time runs in an installation folder; a second one ends at once.\n"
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
    "  --max-attempts N    attempts of one package in a row before the update fails (default\n"
    "                      10; --attempts is the same)\n"
    "  --stall-timeout S   seconds a transfer may receive nothing before it is given up and\n"
    "                      resumed (default: the launch configuration's stallTimeOut, else 30)\n"
    "  --trusted-key KEY   the base64 Ed25519 public key of the publisher (repeatable; default:\n"
    "                      the launch configuration's trustedKeys). The release is then taken\n"
    "                      only with its signed statement release.json, unexpired, not older\n"
    "                      than the last one taken, and only files it vouches for (exit 8)\n"
    "  --json              progress as JSON lines on standard output, nothing else there\n"
    "  --log FILE          write the engine log to FILE (default: Launcher.txt in the current\n"
    "                      folder)\n"
    "  --stats             print the main loop's CPU time and how often it slept, at the end\n"
    "                      (standard output)\n"
    "  -q, --quiet         no progress and no summary; errors only\n"
    "  -v, --verbose       also the settings and each installed file\n"
    "  -h, --help          show this text\n"
    "  --version           show the program's version\n"
    "\n"
    "Progress goes to standard error: a bar with percent, the speed of the last seconds and time\n"
    "left on a terminal, plain lines otherwise; every failed attempt is reported with its reason.\n"
    "With --json, standard output has one object per line instead: {\"event\":\"plan\",...} after\n"
    "planning, \"progress\" several times a second while bytes arrive, \"file\" per installed\n"
    "file, \"retry\" per failed attempt and \"done\" last; standard error keeps the errors.\n"
    "A package that fails for good (HTTP 404, a wrong digest) ends the update after its\n"
    "attempts; a full disk or a folder that cannot be written ends it at once. What was\n"
    "installed stays. SIGINT or SIGTERM stops the update cleanly: every file in place is whole,\n"
    "and the next run resumes, partial transfers included; a second signal ends at once.\n"
    "\n"
    "Exit status (shared with zpmake):\n";

struct Options {
  std::string base;
  std::string installDir;
  bool newLoop = false;
  bool encrypted = false;
  bool stats = false;
  bool json = false;
  bool verify = false;
  bool repair = false;
  const char* cipherKey = nullptr;
  std::string trustedKeys;  // comma separated; empty: the launch configuration's
  int attempts = 0;      // 0: the engine's default
  int stallTimeout = 0;  // 0: the launch configuration's, else the engine's default
  std::string logPath = "Launcher.txt";
  Verbosity verbosity = Verbosity::Normal;
};

using Clock = std::chrono::steady_clock;

// Set before the main loop starts, read by the engine's callbacks.
std::string root;  // the installation folder as given to the engine, ending with '/'
bool json = false;
bool verbose = false;

// What the engine's main loop thread tells, waiting for ours to print it: standard error's
// lines, standard output's JSON lines and the facts the closing message needs.
struct Told {
  std::mutex mutex;
  std::vector<std::string> notes;
  std::vector<std::string> events;
  std::string lastFile;
  // Failed attempts of each file in this run. Counted here: the engine's counter starts again
  // at 0 after time-outs, which would read "failed attempt 0".
  std::map<std::string, int> failures;
  // The attempt that ended the update, for its message.
  std::string endingFile;
  std::string endingReason;
  int endingAttempt = 0;
};
Told told;
int64_t filesSeen = 0;  // the engine's main loop thread only
std::atomic<int> stopSignal{0};

// The first signal asks for a clean stop; a second one, for a user who will not wait (planning
// cannot be interrupted), ends the process as the signal would have.
void onSignal(int number) {
  if (stopSignal.exchange(number) == 0) return;
  platformEndBySignal(number);
}

std::string relative(const char* path) {
  std::string text = path != nullptr ? path : "";
  return text.compare(0, root.size(), root) == 0 ? text.substr(root.size()) : text;
}

// Installed files only: a failed attempt also comes here, as (path, 0, attempt), which the
// install of an empty first file would look like too; the engine's count of installed files,
// raised before each install is told, tells them apart. Failed attempts come to onAttempt.
void onProgress(const char* path, int, int) {
  try {
    zp_update_snapshot now{};
    updateSnapshot(&now);
    if (now.files_done <= filesSeen) return;
    filesSeen = now.files_done;
    const std::string file = relative(path);
    std::lock_guard<std::mutex> lock(told.mutex);
    told.lastFile = file;
    if (json) told.events.push_back(fileEvent(file));
    if (verbose) told.notes.push_back("installed " + file);
  } catch (...) {  // out of memory: the figures still tell the progress
  }
}

void onAttempt(const char* path, int, const char* reason, const zp_update_failure* why) {
  try {
    const std::string file = relative(path);
    const std::string because = reason != nullptr ? reason : "";
    const bool ends = why != nullptr && why->kind != ZP_FAIL_NONE;
    std::lock_guard<std::mutex> lock(told.mutex);
    const int attempt = ++told.failures[file];
    if (json) told.events.push_back(retryEvent(file, attempt, because));
    told.notes.push_back("failed attempt " + std::to_string(attempt) + ": " + file + ": " +
                         because + (ends ? " (the update ends)" : " (will retry)"));
    if (ends) {
      told.endingFile = file;
      told.endingReason = because;
      told.endingAttempt = attempt;
    }
  } catch (...) {  // out of memory: the closing message still names the cause
  }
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

// A whole number from 1 for option name; false (the usage error reported in *code) otherwise.
bool takeCount(const std::string& name, const char* text, int* value, int* code) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < 1 || n > INT_MAX) {
    *code = usageError(name + " needs a whole number from 1: " + text);
    return false;
  }
  *value = static_cast<int>(n);
  return true;
}

// Fills options; returns -1 to go on, else the exit code to end with.
int parseArguments(int argc, char** argv, Options& options) {
  enum {
    kNewLoop = 256,
    kEncrypted,
    kCipherKey,
    kAttempts,
    kStallTimeout,
    kJson,
    kLog,
    kStats,
    kVersion,
    kVerify,
    kRepair,
    kTrustedKey
  };
  static const option longOptions[] = {
      {"new-loop", no_argument, nullptr, kNewLoop},
      {"encrypted", no_argument, nullptr, kEncrypted},
      {"cipher-key", required_argument, nullptr, kCipherKey},
      {"max-attempts", required_argument, nullptr, kAttempts},
      {"attempts", required_argument, nullptr, kAttempts},
      {"stall-timeout", required_argument, nullptr, kStallTimeout},
      {"json", no_argument, nullptr, kJson},
      {"log", required_argument, nullptr, kLog},
      {"stats", no_argument, nullptr, kStats},
      {"verify", no_argument, nullptr, kVerify},
      {"repair", no_argument, nullptr, kRepair},
      {"trusted-key", required_argument, nullptr, kTrustedKey},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv, ":qvh", longOptions, &index);
    if (c == -1) break;
    int code = -1;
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
      case kAttempts:  // named as written: --attempts is the older name
      case kStallTimeout:
        if (!takeCount(std::string("--") + longOptions[index].name, optarg,
                       c == kAttempts ? &options.attempts : &options.stallTimeout, &code))
          return code;
        break;
      case kJson:
        options.json = true;
        break;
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
      case kTrustedKey: {
        const std::string key = optarg;
        if (key.empty() || key.find(',') != std::string::npos) {
          return usageError("--trusted-key takes one base64 public key: " + key);
        }
        options.trustedKeys += (options.trustedKeys.empty() ? "" : ",") + key;
        break;
      }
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
  if (options.json && options.stats) {
    return usageError("--stats writes to standard output, which --json keeps for its lines");
  }
  options.base = argv[optind];
  options.installDir = argv[optind + 1];
  if (options.base.empty()) return usageError("BASE_URL is empty");
  if (options.installDir.empty()) return usageError("INSTALL_DIR is empty");
  return -1;
}

// The "done" line's status for an exit code.
const char* statusOf(int code) {
  if (code == kExitOk) return "ok";
  if (code == kExitInterrupted || code == kExitTerminated) return "interrupted";
  return "failed";
}

// How the run ends: the closing message on standard error (none for success) and, with --json,
// the "done" line.
class Ending {
 public:
  explicit Ending(Clock::time_point start) : start_(start) {}

  int operator()(int code, const std::string& message) const {
    if (!message.empty()) fprintf(stderr, "zpupdate: %s\n", message.c_str());
    if (json) {
      zp_update_snapshot now{};
      updateSnapshot(&now);
      const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
      printf("%s\n", doneEvent(statusOf(code), now.files_done, bytesInHand(now), seconds).c_str());
      fflush(stdout);
    }
    return code;
  }

 private:
  Clock::time_point start_;
};

// Prints what the engine's thread told since the last call.
void printTold(Progress& progress) {
  std::vector<std::string> notes, events;
  {
    std::lock_guard<std::mutex> lock(told.mutex);
    notes.swap(told.notes);
    events.swap(told.events);
  }
  for (const std::string& n : notes) progress.note(n);
  for (const std::string& e : events) printf("%s\n", e.c_str());
  if (!events.empty()) fflush(stdout);
}

// --json's progress lines: at most every 250 ms, and at least once a second while a transfer
// runs even when nothing arrives, so that a reader tells a stalled transfer from a hung tool.
// The last figures are always told, a moment late if need be.
class JsonProgress {
 public:
  void offer(const zp_update_snapshot& now, bool last) {
    constexpr auto kGap = std::chrono::milliseconds(250);
    const bool moved = now.files_done != files_ || bytesInHand(now) != bytes_ ||
                       std::llround(now.bytes_per_second) != rate_;
    auto since = Clock::now() - printed_;
    if (last && moved && since < kGap) {
      std::this_thread::sleep_for(kGap - since);
      since = kGap;
    }
    const bool due = (moved && since >= kGap) ||
                     (now.transfers > 0 && since >= std::chrono::seconds(1));
    if (!due) return;
    printf("%s\n", progressEvent(now).c_str());
    fflush(stdout);
    printed_ = Clock::now();
    files_ = now.files_done;
    bytes_ = bytesInHand(now);
    rate_ = std::llround(now.bytes_per_second);
  }

 private:
  Clock::time_point printed_{};
  int64_t files_ = -1, bytes_ = -1, rate_ = -1;
};

// The status line: the bar by the package bytes in hand, the speed of the last seconds.
void showProgress(Progress& progress, const zp_update_snapshot& now) {
  std::string file;
  {
    std::lock_guard<std::mutex> lock(told.mutex);
    file = told.lastFile;
  }
  const int64_t inHand = std::min(bytesInHand(now), now.bytes_queued);
  std::string current;
  if (now.bytes_per_second > 0) {
    current = timeLeft(double(now.bytes_queued - inHand) / now.bytes_per_second);
  }
  if (!file.empty()) current += (current.empty() ? "" : "  ") + file;
  progress.update(now.files_done, inHand, current.c_str(), now.bytes_per_second);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int code = parseArguments(argc, argv, options); code >= 0) return code;
  const bool quiet = options.verbosity == Verbosity::Quiet;
  verbose = options.verbosity == Verbosity::Verbose;
  json = options.json;

  std::string base = options.base;
  if (!base.empty() && base.back() != '/') base += '/';
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(pathOf(options.installDir), ec);
  root = textOf(dir.lexically_normal());
  if (root.empty() || root.back() != '/') root += '/';
  if (options.verify) return verifyInstallation(root, false, options.verbosity);
  if (options.repair) {
    if (int code = verifyInstallation(root, true, options.verbosity); code >= 0) return code;
  }

  updateSetLoop(options.newLoop ? ZP_LOOP_POOLED : ZP_LOOP_PER_TASK);
  updateSetCipherKey(options.cipherKey);
  updateSetLogPath(options.logPath.c_str());
  if (options.attempts > 0) updateSetAttemptBound(options.attempts);
  if (options.stallTimeout > 0) updateSetStallTimeout(options.stallTimeout);
  updateSetAttemptCallback(onAttempt);
  updateSetTrustedKeys(options.trustedKeys.empty() ? nullptr : options.trustedKeys.c_str());
  if (verbose) {
    fprintf(stderr, "zpupdate: manifest %supdate.xml, installation %s, %s, engine log %s\n",
            base.c_str(), root.c_str(),
            options.newLoop ? "pooled download workers" : "a download thread per file",
            options.logPath.c_str());
  }

  // Taken before planning, which cannot be interrupted: a signal then keeps the main loop from
  // starting anything, and planning's files are left whole.
  (void)platformOnStopRequest(onSignal);

  const Ending end(Clock::now());
  zpUpdate(base.c_str(), root.c_str(), onProgress, options.encrypted);
  zp_update_failure failure{};
  updateLastFailure(&failure);
  switch (updatePlanStatus()) {
    case ZP_PLAN_NO_MANIFEST:
      return end(kExitManifest,
                 describeFetch("cannot fetch the manifest", failure, base + "update.xml"));
    case ZP_PLAN_BUSY:
      return end(kExitBusy, describeBusy(failure, root));
    case ZP_PLAN_NOT_WRITABLE:
      return end(kExitNotWritable, describeWrite(failure, root));
    case ZP_PLAN_NO_STATE_DB:
      return end(kExitStateDb,
                 "cannot open the state database " +
                     (failure.path[0] != '\0' ? std::string(failure.path) : "in " + root) +
                     describeSystemError(failure) + "; see " + options.logPath);
    case ZP_PLAN_NO_MEMORY:  // nothing was loaded: no main loop would ever end
      return end(kExitFailed, "memory ran out while planning; nothing was started");
    case ZP_PLAN_UNTRUSTED:
      return end(kExitDownloads, std::string("release refused: ") + updateRefusal() +
                                     "; nothing was installed or removed");
    case ZP_PLAN_BAD_MANIFEST:
      return end(kExitUnsafeManifest, "the manifest " + base +
                                          "update.xml is malformed or names unsafe database " +
                                          "files; see " + options.logPath);
    default:
      break;
  }
  if (!updateAuthenticated() && !quiet) {
    fputs("zpupdate: warning: the release is not authenticated: no trusted key is set "
          "(--trusted-key, or trustedKeys in the launch configuration), so any server on the way "
          "could change what is installed\n", stderr);
  }
  // Without a release database the run still starts and ends, so that the engine closes its
  // state and log as after any update; it has nothing to fetch.
  const bool noRelease = updatePlanStatus() == ZP_PLAN_NO_RELEASE_DB;

  zp_update_snapshot now{};
  updateSnapshot(&now);
  if (json && !noRelease) {
    printf("%s\n", planEvent(now.files_queued, now.bytes_queued).c_str());
    fflush(stdout);
  }
  Progress progress("update", quiet || json ? nullptr : stderr);
  progress.setTotals(now.files_queued, now.bytes_queued);
  JsonProgress jsonProgress;
  updateStart(onFinish);
  bool stopAsked = false;
  for (;;) {
    if (stopSignal.load() != 0 && !stopAsked) {
      stopAsked = true;
      updateStop();
    }
    const bool complete = updateComplete();
    printTold(progress);
    updateSnapshot(&now);
    if (json) {
      jsonProgress.offer(now, complete);
    } else {
      showProgress(progress, now);
    }
    if (complete) break;
    updateWait(100);  // the figures are told every 100 ms; the end, at once
  }
  progress.finish();
  if (options.stats) {
    printf("main-loop-cpu-seconds=%.6f\n", updateMainLoopCpuSeconds());
    printf("main-loop-sleeps=%lld\n", static_cast<long long>(updateMainLoopSleeps()));
  }

  if (noRelease && failure.kind == ZP_FAIL_NOT_WRITABLE) {
    return end(kExitNotWritable, describeWrite(failure, root));
  }
  if (noRelease) {
    return end(kExitReleaseDb,
               describeFetch("cannot fetch or read the release database", failure, "") +
                   "; nothing was updated");
  }
  updateLastFailure(&failure);
  switch (updateRunStatus()) {
    case ZP_RUN_STOPPED: {
      const bool term = stopSignal.load() == SIGTERM;
      const int64_t inPlace = now.files_in_release - now.files_queued + now.files_done;
      return end(term ? kExitTerminated : kExitInterrupted,
                 std::string("stopped by ") + (term ? "SIGTERM" : "SIGINT") + ": " +
                     std::to_string(inPlace) + " of " + std::to_string(now.files_in_release) +
                     " files are in place; running zpupdate again resumes the update");
    }
    case ZP_RUN_FAILED:
      if (failure.kind == ZP_FAIL_UNTRUSTED) {
        return end(kExitDownloads, std::string("release refused: ") + updateRefusal() +
                                       "; the files in place stay, and nothing was removed");
      }
      if (failure.kind == ZP_FAIL_NOT_WRITABLE) {
        return end(kExitNotWritable,
                   describeWrite(failure, root, now.bytes_queued - now.bytes_installed));
      }
      {
        std::lock_guard<std::mutex> lock(told.mutex);
        return end(kExitDownloads, describeDownloads(failure, told.endingFile,
                                                     told.endingAttempt, told.endingReason) +
                                       "; the files in place stay, and running again goes on "
                                       "from here");
      }
    default:
      break;
  }
  if (!quiet && !json) fprintf(stderr, "zpupdate: %s is up to date\n", root.c_str());
  return end(kExitOk, "");
}
