// The launcher's one window on Windows: a borderless 600 x 340 popup, centred, with a task bar
// entry titled with the launch name and the icon resource "sample". Its face is drawn from the
// skin images in Resources/ by the same plan as the Linux frame (window/layout.h), into a buffer
// copied to the screen in one step. The five buttons are pictures the frame draws and hit-tests
// itself, so that their rounded faces lie on the skin; the rest of the face drags the window.
// A one-second timer repaints and smooths the speed; closing stops a running update.
#pragma once

#include <windows.h>

#include <string>

#include "app/window_port.h"
#include "window/events.h"
#include "window/layout.h"
#include "window/win32/picture.h"

class ZephaneFrame {
 public:
  // Creates the window, hidden, after the launcher's folders and launch configuration are
  // loaded (openLauncherFolders). GDI+ must be running. created() tells whether the system gave
  // the window.
  explicit ZephaneFrame(HINSTANCE instance);
  // Destroys the window if it is still there (a start-up that refused to run).
  ~ZephaneFrame();
  ZephaneFrame(const ZephaneFrame&) = delete;
  ZephaneFrame& operator=(const ZephaneFrame&) = delete;

  bool created() const { return window_ != nullptr; }

  // The application's view of this window. It outlives the frame, so that an engine thread that
  // reports progress while the window is being closed finds nothing destroyed under it; requests
  // from other threads are posted to the GUI thread.
  WindowPort* port();

  // GUI thread: what the port's requests do.
  void Show();
  void SetConfirmFace(const std::string& imagePath);
  void SetConfirmVisible(bool visible);
  void Repaint(bool eraseBackground);
  // Closes the window with force; the event loop then ends.
  void Close();

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l);
  LRESULT Handle(UINT message, WPARAM w, LPARAM l);

  void OnPaint();
  void Paint(HDC dc);
  // The failure's one-line reason in the window's language, centred.
  void DrawReason(HDC dc);
  void OnTimer();
  void OnLeftDown(POINT client);
  void OnLeftUp(POINT client);
  void OnMouseMove(POINT client, WPARAM keys);
  void OnCaptureLost();
  void OnClick(WindowButton button);
  void OnClose();
  void OnDestroy();

  // The visible button under a client point, the topmost where two meet; Count for none.
  WindowButton ButtonAt(POINT client) const;
  void ApplyChange(WindowButton button, ButtonChange change);
  // The font of the reason line: one that has Chinese glyphs where one is installed.
  HFONT MakeReasonFont();

  HWND window_ = nullptr;
  Picture skin_[static_cast<int>(SkinImage::Count)];        // indexed by SkinImage
  Picture faces_[static_cast<int>(WindowButton::Count)];    // indexed by WindowButton
  bool visible_[static_cast<int>(WindowButton::Count)] = {};
  HFONT reasonFont_ = nullptr;
  // A press on a button clicks it when released over the same button; a press elsewhere drags.
  WindowButton pressed_ = WindowButton::Count;
  bool dragging_ = false;
  POINT dragOffset_{};
};
