// The launcher's start-up: everything between the window's creation and the event loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/window_port.h"

struct PlatformAdapter;

class MyApp {
 public:
  // createWindow builds the main window (its constructor loads the launch configuration);
  // arguments are the command line's arguments after the program name.
  MyApp(std::function<WindowPort*()> createWindow, std::vector<std::string> arguments);

  // Runs the start-up sequence on the GUI thread. True: run the event loop. False: end at once
  // (another launcher or the game is running); the caller then destroys the unshown window.
  bool OnInit();

 private:
  std::function<WindowPort*()> createWindow_;
  std::vector<std::string> arguments_;
};

// Replaceable parts of start-up, so that tests can run it without a network or an engine.
struct StartupHooks {
  bool (*isOnline)();  // default platformIsOnline
};
extern StartupHooks startupHooks;

// Builds the machine identifier from the adapters in enumeration order: each successful query
// formats its address as "%02X%02X-%02X%02X-%02X%02X"; after every adapter, good or failed, the
// last formatted text is appended, so a failed adapter repeats the one before it (or adds
// nothing when none succeeded yet). enumerated false gives the empty text.
std::string buildMachineId(bool enumerated, const std::vector<PlatformAdapter>& adapters);

// The machine identifier of this machine, from the platform's adapter list.
std::string computeMachineId();

// Appends to out the pieces of text between occurrences of separator. Empty text appends
// nothing; leading, doubled and trailing separators give empty pieces.
void splitText(const std::string& text, const std::string& separator, std::vector<std::string>& out);

// The URL-scheme handler's argument, such as "TBNX:///a,b": sets codeviewTarget to gameExe and
// appends each comma-separated item of the last "///" piece, followed by "_/codeview", to
// codeviewArgs.
void handleLaunchArgument(const std::string& argument);

// Every path built on the installation folder, from appLaunchName, launcherExeName and the
// edition's names.
void buildPaths();
