#include "app/kickoff.h"

#include <chrono>
#include <thread>

#include "app/app_state.h"
#include "app/integration.h"
#include "app/report.h"
#include "app/window_port.h"
#include "platform/platform.h"

EngineHooks engineHooks = {zpUpdate, updateStart, 2000};

std::string engineLocalRoot() {
  // installDir already uses '/' and ends with one; the engine takes it as it is.
  return installDir;
}

void startUpdate() {
  const std::string localRoot = engineLocalRoot();
  // The engine inside the library has its own copy of the platform layer; the main loop's waits
  // for a connection must follow the same answer as this program's window.
  updateSetOnlineCheck(platformIsOnline);
  // Whether planning worked or not, the loop is started: with nothing planned it ends at once and
  // the finish callback still runs the installation step.
  engineHooks.update(cdnBase.c_str(), localRoot.c_str(), onUpdateProgress, false);
  engineHooks.start(onUpdateFinished);
}

void onUpdateProgress(const char* file, int done, int total) {
  if (WindowPort* frame = mainFrame) frame->OnProgress(file, done, total);
}

void onUpdateFinished(const char*, int) {
  progressBarWidth.store(kFullProgressBar);
  std::this_thread::sleep_for(std::chrono::milliseconds(engineHooks.finishPauseMs));
  integrateInstallation();
  sendUsageReport("ZpDownloadCompeletePlayLaunch", "");
}
