#include "window/events.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "app/app_state.h"
#include "app/edition.h"
#include "app/failure.h"
#include "app/kickoff.h"
#include "app/report.h"
#include "app/resources.h"
#include "platform/platform.h"
#include "zephane/launch.h"
#include "zephane/update.h"

std::atomic<int32_t> progressPercent{0};
float shownSpeed = 0.0f;
bool paintWindowButtons = false;

namespace {

// The drawn speed's smoothing; the timer is its only user.
SpeedSmoother smoother;
// The speed's random addition: never seeded, so every run draws the same sequence.
std::minstd_rand randomSource;

}  // namespace

std::string openLauncherFolders() {
  const LauncherFolders folders = launcherFolders(platformExecutableFolder());
  launcherDir = folders.writable;
  updateSetLogPath((launcherDir + "Launcher.txt").c_str());
  launchConfigPath = folders.resources + "Resources/cfg.xml";
  zpLaunch(launchConfigPath.c_str());
  platformSetCurrentDirectory(folders.resources);
  const char* name = launchName();
  return name ? name : "";
}

PaintPlan currentPaintPlan() {
  const bool online = platformIsOnline();
  const int32_t stateAtButtons = shownState(displayState.load(), online);
  DisplayView view;
  view.paintWindowButtons = paintWindowButtons;
  view.progressPercent = progressPercent.load();
  view.progressBarWidth = progressBarWidth.load();
  view.shownSpeed = shownSpeed;
  view.state = shownState(displayState.load(), online);
  return paintPlan(view, stateAtButtons);
}

std::string reasonLineText() {
  return failureReasonText(static_cast<FailureReason>(failureReason.load()),
                           editionSpeaksEnglish(appLaunchName));
}

// The figures live in process-wide atomics, so a report needs nothing of the frame but the
// repaint. The speed is not made here: bytes of installed files over time tell little while a
// large file is still arriving.
bool recordProgress(int done, int total) {
  bool repaintNow = false;
  if (done != 0) {
    const ProgressFigures f = progressFigures(done, total);
    progressPercent.store(f.percent);
    progressBarWidth.store(f.barWidth);
    repaintNow = done == total;
  }
  // The first report ends Checking; whether the connection holds is the paint's to show.
  int32_t expected = Checking;
  displayState.compare_exchange_strong(expected, Downloading);
  return repaintNow;
}

void onWindowTick() {
  onUpdateTick();
  shownSpeed = smoother.tick(rawSpeed.load(), static_cast<int>(randomSource() % 100));
}

void onQuitPressed() {
  requestUpdateStop();
  flushExitReport(true);
}

void onConfirmPressed() { platformOpenWithDefault(linkUrl); }

void stopUpdateBeforeExit() {
  requestUpdateStop();
  if (waitForUpdateThread(kStopWaitMs)) return;
  fflush(nullptr);
  std::_Exit(0);
}
