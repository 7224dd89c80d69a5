// Makes the installation visible to the desktop after every update: shortcuts, the URL-scheme
// handler, the uninstall record, stale game processes stopped, and the window's ready state.
#pragma once

// Runs on the GUI thread inside the finish callback. Every failure is silent.
void integrateInstallation();
