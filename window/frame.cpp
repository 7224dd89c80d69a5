#include "window/frame.h"

#include <wx/dcbuffer.h>
#include <wx/image.h>

#include <iterator>
#include <mutex>

#include "app/kickoff.h"

namespace {

// The command id of each button, indexed by WindowButton.
constexpr int kButtonIds[] = {ID_BTN_MINIMIZE, ID_BTN_CLOSE, ID_BTN_OK, ID_BTN_CONFIRM,
                              ID_BTN_RETRY};
static_assert(std::size(kButtonIds) == static_cast<size_t>(WindowButton::Count));

// The application's handle on the window. The frame is destroyed when the window closes, while
// the engine's threads may still report progress until the process ends; they reach the frame
// only through this object, which lives for the whole process and lets go of the frame under a
// lock when the frame goes.
class FramePort final : public WindowPort {
 public:
  void attach(ZephaneFrame* frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = frame;
  }

  void showWindow() override {
    onGuiThread([](ZephaneFrame* f) { f->Show(true); });
  }
  // The installation step runs on the update thread and sets the face from there.
  void setConfirmFace(const std::string& imagePath) override {
    onGuiThread([imagePath](ZephaneFrame* f) { f->SetConfirmFace(imagePath); });
  }
  void setConfirmVisible(bool visible) override {
    onGuiThread([visible](ZephaneFrame* f) { f->SetConfirmVisible(visible); });
  }
  void requestRepaint(bool eraseBackground) override {
    onGuiThread([eraseBackground](ZephaneFrame* f) { f->Refresh(eraseBackground); });
  }
  int OnProgress(const char* file, int done, int total) override;
  void showRefusal(const std::string& title, const std::string& text) override {
    wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(title), wxOK, nullptr);
  }
  void closeWindow() override {
    onGuiThread([](ZephaneFrame* f) { f->Close(true); });
  }

 private:
  // Runs work on the frame now on the GUI thread, or posts it there from any other thread.
  // Posting is thread-safe, and work still queued when the frame goes is dropped with it.
  template <typename Work>
  void onGuiThread(Work work) {
    if (wxThread::IsMain()) {
      ZephaneFrame* frame;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        frame = frame_;
      }
      // Only this thread destroys the frame, so the pointer stays good without the lock, which
      // the work may need (closing the window lets go of the frame).
      if (frame) work(frame);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!frame_) return;
    ZephaneFrame* frame = frame_;
    frame->CallAfter([frame, work] { work(frame); });
  }

  std::mutex mutex_;
  ZephaneFrame* frame_ = nullptr;
};

// Never destroyed: engine threads may still report while the process runs its exit handlers.
FramePort& framePort = *new FramePort;

}  // namespace

// The repaint is posted only while the frame exists.
int FramePort::OnProgress(const char*, int done, int total) {
  if (recordProgress(done, total)) requestRepaint(false);
  return 0;
}

BaseFrame::BaseFrame()
    : wxFrame(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition,
              wxSize(kWindowWidth, kWindowHeight), wxBORDER_NONE, "frame") {
  // The skin is loaded by relative names from the folder that holds Resources/, which this makes
  // the current directory.
  SetTitle(wxString::FromUTF8(openLauncherFolders()));
}

wxBEGIN_EVENT_TABLE(ZephaneFrame, BaseFrame)
  EVT_MENU(wxID_EXIT, ZephaneFrame::OnQuit)
  EVT_PAINT(ZephaneFrame::OnPaint)
  EVT_MOUSE_CAPTURE_LOST(ZephaneFrame::OnLeftUp)
  EVT_LEFT_DOWN(ZephaneFrame::OnLeftDown)
  EVT_LEFT_UP(ZephaneFrame::OnLeftUp)
  EVT_MOUSE_EVENTS(ZephaneFrame::OnMouse)
  EVT_TIMER(wxID_ANY, ZephaneFrame::OnTimer)
  EVT_MENU(wxID_ICONIZE_FRAME, ZephaneFrame::OnMinimize)
  EVT_CLOSE(ZephaneFrame::OnClose)
wxEND_EVENT_TABLE()

ZephaneFrame::ZephaneFrame() {
  Centre(wxBOTH);

  // The handlers come before the icon, which is a PNG here.
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  {
    wxLogNull quiet;  // an installation without the icon still runs
    wxImage icon;
    if (icon.LoadFile("Resources/sample.png", wxBITMAP_TYPE_PNG)) {
      wxIcon frameIcon;
      frameIcon.CopyFromBitmap(wxBitmap(icon));
      SetIcon(frameIcon);
    }
  }

  for (const ButtonPlace& place : windowButtons()) {
    const int id = kButtonIds[static_cast<int>(place.button)];
    wxButton* b = new wxButton(this, id, wxEmptyString, wxPoint(place.x, place.y),
                               wxSize(place.width, place.height), place.titleBar ? wxBORDER_NONE : 0,
                               wxDefaultValidator, "button");
    if (!place.shownAtStart) b->Hide();
    buttons_[static_cast<int>(place.button)] = b;
    switch (place.action) {
      case ButtonAction::Minimize: Bind(wxEVT_BUTTON, &ZephaneFrame::OnMinimize, this, id); break;
      case ButtonAction::Quit: Bind(wxEVT_BUTTON, &ZephaneFrame::OnQuit, this, id); break;
      case ButtonAction::Confirm: Bind(wxEVT_BUTTON, &ZephaneFrame::OnConfirm, this, id); break;
      case ButtonAction::Retry: Bind(wxEVT_BUTTON, &ZephaneFrame::OnRetry, this, id); break;
    }
    SetFace(b, place.face);
  }

  for (const SkinFile& file : skinFiles()) {
    LoadSkinImage(skin_[static_cast<int>(file.image)], file.name, file.width, file.height);
  }

  wxBitmap& progressFill = skin_[static_cast<int>(SkinImage::ProgressFill)];
  if (!progressFill.IsOk() && progressImage.LoadFile("Resources/progress.png", wxBITMAP_TYPE_PNG)) {
    progressImage.Rescale(1, 16, wxIMAGE_QUALITY_NORMAL);
    progressFill = wxBitmap(progressImage);
  }

  SetBackgroundStyle(wxBG_STYLE_PAINT);
  timer.SetOwner(this);
  timer.Start(1000);
  framePort.attach(this);
}

ZephaneFrame::~ZephaneFrame() {
  framePort.attach(nullptr);
  timer.Stop();
}

WindowPort* ZephaneFrame::port() { return &framePort; }

void ZephaneFrame::LoadSkinImage(wxBitmap& bitmap, const char* name, int width, int height) {
  if (bitmap.IsOk()) return;
  wxImage image;
  if (!image.LoadFile(wxString("Resources/") + name, wxBITMAP_TYPE_PNG, -1)) return;
  image.Rescale(width, height, wxIMAGE_QUALITY_NORMAL);
  bitmap = wxBitmap(image);
}

void ZephaneFrame::SetFace(wxButton* button, const char* path) {
  wxImage image;
  if (image.LoadFile(path, wxBITMAP_TYPE_ANY)) button->SetBitmap(wxBitmap(image), wxLEFT);
}

void ZephaneFrame::SetConfirmFace(const std::string& imagePath) {
  SetFace(button(WindowButton::Confirm), imagePath.c_str());
}

void ZephaneFrame::SetConfirmVisible(bool visible) {
  button(WindowButton::Confirm)->Show(visible);
}

void ZephaneFrame::Apply(wxButton* button, ButtonChange change) {
  if (change == ButtonChange::Show) button->Show();
  if (change == ButtonChange::Hide) button->Hide();
}

void ZephaneFrame::Draw(wxDC& dc, const DrawOp& op) {
  const wxBitmap& bitmap = skin_[static_cast<int>(op.image)];
  if (bitmap.IsOk()) dc.DrawBitmap(bitmap, op.x, op.y, op.masked);
}

void ZephaneFrame::OnPaint(wxPaintEvent&) {
  wxBufferedPaintDC dc(this, wxBUFFER_CLIENT_AREA);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();

  const PaintPlan plan = currentPaintPlan();
  Apply(button(WindowButton::Ok), plan.okButton);
  Apply(button(WindowButton::Confirm), plan.confirmButton);
  Apply(button(WindowButton::Retry), plan.retryButton);
  wxBitmap& progressFill = skin_[static_cast<int>(SkinImage::ProgressFill)];
  if (plan.fillWidth > 0 && progressFill.IsOk() && progressImage.IsOk()) {
    progressImage.Rescale(plan.fillWidth, 16, wxIMAGE_QUALITY_NORMAL);
    progressFill = wxBitmap(progressImage);
  }
  for (const DrawOp& op : plan.draws) Draw(dc, op);
  if (plan.reasonLine) DrawReason(dc);
}

void ZephaneFrame::DrawReason(wxDC& dc) {
  const wxString text = wxString::FromUTF8(reasonLineText());
  if (text.empty()) return;
  wxFont font = GetFont();
  font.SetPointSize(kReasonPointSize);
  dc.SetFont(font);
  dc.SetTextForeground(wxColour(kReasonColour.r, kReasonColour.g, kReasonColour.b));
  const wxSize size = dc.GetTextExtent(text);
  dc.DrawText(text, (kWindowWidth - size.GetWidth()) / 2, kReasonLineY);
}

int ZephaneFrame::OnProgress(const char* file, int done, int total) {
  return framePort.OnProgress(file, done, total);
}

void ZephaneFrame::OnTimer(wxTimerEvent&) {
  Refresh(false);
  onWindowTick();
}

void ZephaneFrame::OnLeftDown(wxMouseEvent& event) {
  if (!HasCapture()) CaptureMouse();
  dragOffset = ClientToScreen(event.GetPosition()) - GetPosition();
}

void ZephaneFrame::OnLeftUp(wxMouseEvent&) {
  if (HasCapture()) ReleaseMouse();
}

void ZephaneFrame::OnLeftUp(wxMouseCaptureLostEvent&) {
  if (HasCapture()) ReleaseMouse();
}

void ZephaneFrame::OnMouse(wxMouseEvent& event) {
  if (!event.Dragging() || !event.LeftIsDown()) return;
  const wxPoint window = GetPosition();
  const Point to = dragTarget({window.x, window.y}, {event.GetX(), event.GetY()},
                              {dragOffset.x, dragOffset.y});
  Move(to.x, to.y);
}

void ZephaneFrame::OnMinimize(wxCommandEvent&) { Iconize(true); }

void ZephaneFrame::OnQuit(wxCommandEvent&) {
  onQuitPressed();
  Close(true);
}

void ZephaneFrame::OnClose(wxCloseEvent& event) {
  // However the window goes, the update stops; the application waits for it at exit.
  requestUpdateStop();
  event.Skip();
}

void ZephaneFrame::OnRetry(wxCommandEvent&) { retryUpdate(); }

void ZephaneFrame::OnConfirm(wxCommandEvent&) {
  onConfirmPressed();
  Close(true);
}
