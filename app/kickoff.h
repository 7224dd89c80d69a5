// The launcher's side of the update engine: starting an update and finishing it.
#pragma once

#include <string>

#include "zephane/update.h"

// Hands this program's online check, the CDN base and the installation folder to the engine
// (synchronously: manifest fetch and planning) and starts the engine's update loop. GUI thread,
// once, only when online.
void startUpdate();

// The engine's progress callback: forwards its values unchanged to the window's OnProgress, whose
// result the engine has no use for. Engine threads.
void onUpdateProgress(const char* file, int done, int total);
// The engine's finish callback, on the GUI thread inside the window's timer: fills the bar,
// waits two seconds, integrates the installation and sends the "download complete" report.
// Both values are ignored.
void onUpdateFinished(const char* releaseName, int total);

// The engine folder handed to zpUpdate: installDir with '/' separators and a trailing '/'.
std::string engineLocalRoot();

// Replaceable engine entry points and the completion pause, for tests.
struct EngineHooks {
  int (*update)(const char* baseUrl, const char* localRoot, zp_progress_callback progress,
                bool encrypted);                // zpUpdate
  void (*start)(zp_finish_callback finish);     // updateStart
  int finishPauseMs;                            // 2000
};
extern EngineHooks engineHooks;
