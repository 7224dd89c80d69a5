// The launcher's side of the update engine: running an update on a thread of its own, so that
// the window paints and answers while the manifest and the databases are fetched, and ending it,
// completed, failed or stopped.
//
// The update thread holds the whole conversation with the engine: planning (zpUpdate), the main
// loop's start, the polling of updateComplete and with it the finish callback, and the sampling
// of the download speed (rawSpeed) from the engine's figures. It reaches the
// window only through the atomic display values and WindowPort calls that may come from any
// thread. Everything else here runs on the GUI thread.
#pragma once

#include <string>

#include "zephane/update.h"

// Shows Checking and starts an update on the update thread, unless one is still running.
void startUpdate();
// Offline at start: shows LinkFailed; the window's tick starts the update once the connection is
// there.
void waitForConnection();
// The window's one-second tick: starts a waiting update when the connection has come.
void onUpdateTick();
// The failure state's retry button: reads "cdnUrl" of the launch configuration again, so that a
// corrected file counts, and runs the whole update again.
void retryUpdate();
// The window is closing: no new update starts, a running one is asked to stop (updateStop) and
// its thread ends once the engine has finished.
void requestUpdateStop();
// Waits up to timeoutMs for the update thread to end and lets go of it. False when it still runs
// (planning cannot be interrupted): the caller must then end the process without running the
// static destructors the thread may still use.
bool waitForUpdateThread(int timeoutMs);

// A failure the player must act on: stores the reason, shows UpdateFailed, and writes the
// reason's text and the detail to the launcher's log and standard error. Any thread.
void reportUpdateFailure(int32_t reason, const std::string& detail);
// The launch configuration's problem, or "" when it names a content server: the file cannot be
// read, or it has no "cdnUrl" (the key is case-sensitive; the manifest's "cdnURL" is another key).
// Reads the values zpLaunch loaded from path.
std::string launchConfigurationProblem(const std::string& path);

// The engine's progress callback: forwards its values unchanged to the window's OnProgress, whose
// result the engine has no use for. Engine threads.
void onUpdateProgress(const char* file, int done, int total);
// The engine's finish callback, on the update thread inside updateComplete. After a failed main
// loop it shows the failure; after a stop it does nothing; otherwise it fills the bar, waits two
// seconds (less when the window closes), integrates the installation and sends the "download
// complete" report. Both values are ignored.
void onUpdateFinished(const char* releaseName, int total);

// The engine folder handed to zpUpdate: installDir with '/' separators and a trailing '/'.
std::string engineLocalRoot();

// Replaceable engine entry points and the completion pause, for tests.
struct EngineHooks {
  int (*update)(const char* baseUrl, const char* localRoot, zp_progress_callback progress,
                bool encrypted);             // zpUpdate
  void (*start)(zp_finish_callback finish);  // updateStart
  int finishPauseMs;                         // 2000
  bool (*complete)();                        // updateComplete
  void (*stop)();                            // updateStop
  int (*planStatus)();                       // updatePlanStatus
  int (*runStatus)();                        // updateRunStatus
  void (*lastFailure)(zp_update_failure*);   // updateLastFailure
  void (*snapshot)(zp_update_snapshot*);     // updateSnapshot
};
extern EngineHooks engineHooks;
// The engine's own entry points, for a test to start from.
EngineHooks realEngineHooks();
