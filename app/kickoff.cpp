#include "app/kickoff.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/failure.h"
#include "app/integration.h"
#include "app/report.h"
#include "app/startup.h"
#include "app/window_port.h"
#include "platform/platform.h"
#include "zephane/launch.h"

EngineHooks realEngineHooks() {
  return {zpUpdate,        updateStart,       2000,
          updateComplete,  updateStop,        updatePlanStatus,
          updateRunStatus, updateLastFailure, updateSnapshot};
}

EngineHooks engineHooks = realEngineHooks();

namespace {

using namespace std::chrono_literals;

// How often the update thread asks whether the engine has finished, and samples its speed.
constexpr auto kCompletePoll = 50ms;

// The update thread. Never destroyed: a thread still planning when the process ends must not be
// met by std::thread's destructor.
std::thread& updateThread = *new std::thread;
std::atomic<bool> updateThreadRunning{false};
std::atomic<bool> stopRequested{false};
std::atomic<bool> connectionAwaited{false};

void repaint() {
  if (WindowPort* frame = mainFrame) frame->requestRepaint(true);
}

// A failure while the machine is offline is the connection's: the update runs again by itself
// once the connection is back, as it would at start.
void failOrAwaitConnection(int32_t reason, const std::string& detail) {
  if (reason != WriteFailure && !startupHooks.isOnline()) {
    logLauncherLine(std::string("update interrupted: offline (") +
                    failureReasonName(FailureReason(reason)) +
                    (detail.empty() ? "" : "; " + detail) + ")");
    connectionAwaited.store(true);
    displayState.store(LinkFailed);
    repaint();
    return;
  }
  reportUpdateFailure(reason, detail);
}

// Bytes as they arrive, over the engine's last few seconds: installed bytes over the time since
// the window opened showed a quarter of a fast transfer, and nothing until a large file was whole.
void sampleSpeed() {
  zp_update_snapshot now{};
  engineHooks.snapshot(&now);
  rawSpeed.store(static_cast<float>(now.bytes_per_second / 1048576.0));
}

void failFromEngine() {
  zp_update_failure failure{};
  engineHooks.lastFailure(&failure);
  const int plan = engineHooks.planStatus();
  failOrAwaitConnection(failureReasonOf(plan, failure), failureDetail(failure));
}

// The update thread's body: everything it calls catches what it throws, and nothing here throws
// but allocation, which ends the update as a failure rather than the process.
void runUpdate(std::string baseUrl, std::string localRoot) {
  try {
    const int queued =
        engineHooks.update(baseUrl.c_str(), localRoot.c_str(), onUpdateProgress, false);
    if (stopRequested.load()) return;
    if (queued < 0 || engineHooks.planStatus() != ZP_PLAN_OK) {
      failFromEngine();
      return;
    }
    if (queued > 0) {
      int32_t expected = Checking;
      displayState.compare_exchange_strong(expected, Downloading);
      repaint();
    }
    engineHooks.start(onUpdateFinished);
    // The engine ends the loop itself, completed or failed; a stop only hastens it. The finish
    // callback runs inside the call that sees the end.
    bool stopSent = false;
    while (!engineHooks.complete()) {
      if (stopRequested.load() && !stopSent) {
        engineHooks.stop();
        stopSent = true;
      }
      sampleSpeed();
      std::this_thread::sleep_for(kCompletePoll);
    }
  } catch (...) {
    reportUpdateFailure(DownloadFailure, "out of memory");
  }
}

void finishThread() { updateThreadRunning.store(false); }

}  // namespace

std::string engineLocalRoot() {
  // installDir already uses '/' and ends with one; the engine takes it as it is.
  return installDir;
}

std::string launchConfigurationProblem(const std::string& path) {
  if (!platformFileReadable(path)) return "cannot read the launch configuration " + path;
  if (!launchName() && !cdnURL() && !dataURL() && !openURL())
    return "the launch configuration " + path +
           " holds no key (not the launch configuration's XML?)";
  if (!cdnURL() || !*cdnURL())
    return "the launch configuration " + path + " has no \"cdnUrl\" (the key is case-sensitive)";
  return {};
}

void reportUpdateFailure(int32_t reason, const std::string& detail) {
  const FailureReason r = FailureReason(reason);
  logLauncherLine(std::string("update failed: ") + failureReasonName(r) + ": " +
                  failureReasonText(r, false) + (detail.empty() ? "" : "; " + detail));
  failureReason.store(reason);
  displayState.store(UpdateFailed);
  repaint();
}

void startUpdate() {
  if (stopRequested.load() || updateThreadRunning.load()) return;
  if (updateThread.joinable()) updateThread.join();  // ended: its last act was to say so
  connectionAwaited.store(false);
  failureReason.store(NoFailure);
  displayState.store(Checking);
  progressBarWidth.store(2);
  rawSpeed.store(0.0f);
  repaint();
  // The engine inside the library has its own copy of the platform layer; the main loop's waits
  // for a connection must follow the same answer as this program's window.
  updateSetOnlineCheck(platformIsOnline);
  updateThreadRunning.store(true);
  try {
    updateThread = std::thread([base = cdnBase, root = engineLocalRoot()] {
      runUpdate(base, root);
      finishThread();
    });
  } catch (...) {
    updateThreadRunning.store(false);
    reportUpdateFailure(DownloadFailure, "no thread for the update");
  }
}

void waitForConnection() {
  connectionAwaited.store(true);
  displayState.store(LinkFailed);
  repaint();
}

void onUpdateTick() {
  if (connectionAwaited.load() && !updateThreadRunning.load() && startupHooks.isOnline())
    startUpdate();
}

void retryUpdate() {
  if (updateThreadRunning.load()) return;
  // Nothing else reads the launch configuration while no update runs.
  zpLaunch(launchConfigPath.c_str());
  const std::string problem = launchConfigurationProblem(launchConfigPath);
  if (!problem.empty()) {
    reportUpdateFailure(ConfigurationFailure, problem);
    return;
  }
  cdnBase = cdnURL();
  startUpdate();
}

void requestUpdateStop() {
  stopRequested.store(true);
  connectionAwaited.store(false);
}

bool waitForUpdateThread(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (updateThreadRunning.load()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  if (updateThread.joinable()) updateThread.join();
  return true;
}

void onUpdateProgress(const char* file, int done, int total) {
  if (WindowPort* frame = mainFrame) frame->OnProgress(file, done, total);
}

void onUpdateFinished(const char*, int) {
  const int status = engineHooks.runStatus();
  if (status == ZP_RUN_STOPPED) return;
  if (status == ZP_RUN_FAILED) {
    failFromEngine();
    return;
  }
  progressBarWidth.store(kFullProgressBar);
  // The full bar stays a moment before the ready display; a closing window cuts the moment short.
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(engineHooks.finishPauseMs);
  while (std::chrono::steady_clock::now() < end && !stopRequested.load())
    std::this_thread::sleep_for(10ms);
  if (stopRequested.load()) return;
  integrateInstallation();
  sendUsageReport("ZpDownloadCompeletePlayLaunch", "");
}
