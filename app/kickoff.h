// The launcher's side of the update engine: starting an update and finishing it.
#pragma once

#include <cstdint>
#include <string>

// Hands the CDN base and the installation folder to the engine (synchronously: manifest fetch
// and planning) and starts the engine's update loop. GUI thread, once, only when online.
void startUpdate();

// The engine's progress callback: forwards to the window's OnProgress. Engine threads.
int onUpdateProgress(const char* file, int32_t done, int32_t total);
// The engine's finish callback, on the GUI thread inside the window's timer: fills the bar,
// waits two seconds, integrates the installation and sends the "download complete" report.
void onUpdateFinished(const char* releaseName, int32_t total);

// The engine folder handed to zpUpdate: installDir with '/' separators and a trailing '/'.
std::string engineLocalRoot();

// Replaceable engine entry points and the completion pause, for tests.
struct EngineHooks {
  int32_t (*update)(const char* baseUrl, const char* localRoot,
                    int (*progress)(const char*, int32_t, int32_t), int encrypted);
  void (*start)(void (*finish)(const char*, int32_t));
  int finishPauseMs;  // 2000
};
extern EngineHooks engineHooks;
