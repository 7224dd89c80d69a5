// What the launcher application needs of its window, so that app/ builds and is tested without
// a toolkit. The window layer implements WindowPort with its frame; tests give a recording fake.
//
// The window's own toolkit application object creates the frame and hands it over through the
// factory given to MyApp (app/startup.h):
//
//   bool OnInit() override {   // in the toolkit's application class
//     MyApp app([] { return static_cast<WindowPort*>(new ZephaneFrame()); }, argumentsOf(argc, argv));
//     return app.OnInit();     // false: the frame is destroyed unshown
//   }
//
// The frame's constructor takes the launcher's folders from launcherFolders() (app/resources.h):
// it sets launcherDir (app_state.h) and the engine log beside it, makes the folder that holds
// Resources/ the current directory and calls zpLaunch with its "Resources/cfg.xml", all before
// the factory returns.
//
// The display state itself is the process-wide atomic displayState (app_state.h): the
// application stores into it and asks for a repaint; the window reads it when it paints.
#pragma once

#include <string>

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Shows the window (start-up, after the process checks and the "opened" report).
  virtual void showWindow() = 0;

  // Sets the confirm button's normal-state face to the image at path (relative to the current
  // directory, i.e. the folder that holds Resources/), placed at the left. A file that does not load leaves
  // the button without a face; nothing else changes.
  virtual void setConfirmFace(const std::string& imagePath) = 0;

  // Shows or hides the confirm button.
  virtual void setConfirmVisible(bool visible) = 0;

  // Asks for the whole window to be repainted. May be called from any thread: off the GUI thread
  // the request is posted to it.
  virtual void requestRepaint(bool eraseBackground) = 0;

  // The window's progress handler, given the engine's three values unchanged; runs on the
  // engine's thread. The result is handed back to the engine, which ignores it.
  virtual int OnProgress(const char* file, int done, int total) = 0;

  // Modal message box with an OK button and no owner window: the one refusal the user sees.
  // title and text are UTF-8.
  virtual void showRefusal(const std::string& title, const std::string& text) = 0;

  // Closes the window with force; with it the launcher ends.
  virtual void closeWindow() = 0;
};

// The one main window, set by start-up (step 1) and kept for the whole run. Null before.
extern WindowPort* mainFrame;
