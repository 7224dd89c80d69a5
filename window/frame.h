// The launcher's one window: a borderless 600 x 340 frame whose face is drawn from the skin images
// in Resources/ beside the executable, with five image buttons and a one-second timer. The
// minimise and close buttons show in every state; closing stops a running update.
#pragma once

#include <wx/wx.h>

#include "app/window_port.h"
#include "window/events.h"
#include "window/layout.h"

enum {
  ID_BTN_CLOSE = 101,
  ID_BTN_OK = 102,
  ID_BTN_CONFIRM = 103,
  ID_BTN_MINIMIZE = 104,
  ID_BTN_RETRY = 105,
};

// The plain borderless frame: finds the launcher's folder, loads the launch configuration and
// takes its launch name as the title.
class BaseFrame : public wxFrame {
 public:
  BaseFrame();
  // The window repaints only through the ordinary paint cycle.
  void Update() override {}
};

class ZephaneFrame : public BaseFrame {
 public:
  ZephaneFrame();
  ~ZephaneFrame() override;

  // The application's view of this window. It outlives the frame, so that an engine thread that
  // reports progress while the window is being closed finds nothing destroyed under it.
  WindowPort* port();

  void OnPaint(wxPaintEvent& event);
  void OnTimer(wxTimerEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void OnLeftUp(wxMouseCaptureLostEvent& event);
  void OnMouse(wxMouseEvent& event);
  void OnMinimize(wxCommandEvent& event);
  void OnQuit(wxCommandEvent& event);
  void OnConfirm(wxCommandEvent& event);
  void OnRetry(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);

  // Engine thread: turns a report into the shown figures.
  int OnProgress(const char* file, int done, int total);

  void SetConfirmFace(const std::string& imagePath);
  void SetConfirmVisible(bool visible);

 private:
  // Loads Resources/<name> as PNG scaled to width x height, unless bitmap already holds one.
  static void LoadSkinImage(wxBitmap& bitmap, const char* name, int width, int height);
  static void SetFace(wxButton* button, const char* path);
  void Draw(wxDC& dc, const DrawOp& op);
  // The failure's one-line reason in the window's language.
  void DrawReason(wxDC& dc);
  static void Apply(wxButton* button, ButtonChange change);

  wxButton* button(WindowButton b) { return buttons_[static_cast<int>(b)]; }

  wxBitmap skin_[static_cast<int>(SkinImage::Count)];  // indexed by SkinImage
  wxButton* buttons_[static_cast<int>(WindowButton::Count)] = {};  // indexed by WindowButton
  wxImage progressImage;  // source of the progress fill, stretched to the bar on each paint
  wxPoint dragOffset;
  wxTimer timer;

  wxDECLARE_EVENT_TABLE();
};
