// What the launcher window does on its events, apart from the toolkit that delivers them: each
// system's frame (wxWidgets on Linux, Win32 on Windows) calls these from its handlers and turns
// only the results into toolkit calls, so that both windows show and do the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "window/layout.h"

// Figures the paint shows. progressPercent is written by the engine's thread (recordProgress) and
// read on the GUI thread; the rest live on the GUI thread only. displayState, progressBarWidth
// and rawSpeed, the speed before smoothing, belong to the application (app/app_state.h).
extern std::atomic<int32_t> progressPercent;
extern float shownSpeed;         // the smoothed speed that is drawn, MiB/s
extern bool paintWindowButtons;  // draw the minimise and close images instead of the buttons
                                 // (false: the buttons show in every state)

// How long the closed launcher waits for its update to stop: the engine abandons its transfers
// at once, but a planning fetch cannot be interrupted.
constexpr int kStopWaitMs = 2000;

// The frame's construction, before its window shows: finds the launcher's folders, sets
// launcherDir and the engine log beside it, loads the launch configuration (launchConfigPath) and
// makes the folder that holds Resources/ the current directory, from which the skin is loaded by
// relative names. Returns the launch name for the title (UTF-8; empty when there is none).
std::string openLauncherFolders();

// The picture of a paint now: the display values and the connection as they are. The state is
// read twice, as an engine thread may change it between the window-button images and the rest.
PaintPlan currentPaintPlan();
// The failure's one-line reason in the window's language (UTF-8); empty when there is none.
std::string reasonLineText();

// The progress handler's work, on an engine thread: a report of an installed package (done > 0)
// sets the percent and the bar; a failed attempt (done 0) changes no figure. Any report ends
// Checking. True when the window must repaint at once (the last package is in).
bool recordProgress(int done, int total);

// The one-second tick, after the frame has asked for its repaint: starts an update that waits for
// the connection and moves the drawn speed one step.
void onWindowTick();

// The close and OK buttons, before the frame closes itself: the update is asked to stop and the
// stored exit report is sent.
void onQuitPressed();
// The confirm button, before the frame closes itself: opens the configured page.
void onConfirmPressed();

// After the event loop: waits up to kStopWaitMs for the update thread. When it is still inside
// the engine, planning, the process ends here (status 0) without running the static destructors
// that thread may still use: everything the engine writes goes to a temporary file renamed into
// place when whole, so nothing is left broken.
void stopUpdateBeforeExit();
