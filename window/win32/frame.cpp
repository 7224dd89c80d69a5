#include "window/win32/frame.h"

#include <windowsx.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <mutex>

#include "app/kickoff.h"
#include "platform/win32/wide.h"

using platform::win32::widen;

namespace {

// Requests of the port, handled on the GUI thread whichever thread made them.
constexpr UINT kShowMessage = WM_APP + 1;
constexpr UINT kConfirmFaceMessage = WM_APP + 2;     // the face is the port's confirmFace()
constexpr UINT kConfirmVisibleMessage = WM_APP + 3;  // wParam: visible
constexpr UINT kRepaintMessage = WM_APP + 4;
constexpr UINT kCloseMessage = WM_APP + 5;

constexpr UINT_PTR kTimerId = 1;
constexpr UINT kTimerPeriodMs = 1000;
constexpr wchar_t kWindowClass[] = L"ZephaneLauncherFrame";

// The application's handle on the window. The frame's window goes when it closes, while the
// engine's threads may still report progress until the process ends; they reach the window only
// through this object, which lives for the whole process and lets go of the window under a lock
// when it goes.
class FramePort final : public WindowPort {
 public:
  // GUI thread: the window requests go to, or none.
  void attach(HWND window) {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
    guiThread_ = GetCurrentThreadId();
  }

  void showWindow() override { toGuiThread(kShowMessage, 0); }
  // The installation step runs on the update thread and sets the face from there.
  void setConfirmFace(const std::string& imagePath) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      confirmFace_ = imagePath;
    }
    toGuiThread(kConfirmFaceMessage, 0);
  }
  void setConfirmVisible(bool visible) override { toGuiThread(kConfirmVisibleMessage, visible); }
  // The face is drawn whole on every paint, so there is never anything to erase first.
  void requestRepaint(bool) override { toGuiThread(kRepaintMessage, 0); }
  int OnProgress(const char*, int done, int total) override {
    if (recordProgress(done, total)) requestRepaint(false);
    return 0;
  }
  void showRefusal(const std::string& title, const std::string& text) override {
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK);
  }
  void closeWindow() override { toGuiThread(kCloseMessage, 0); }

  std::string confirmFace() {
    std::lock_guard<std::mutex> lock(mutex_);
    return confirmFace_;
  }

 private:
  // On the GUI thread the request is handled at once (sent: the window procedure runs inside
  // the call, outside the lock, as closing the window lets go of it); from any other thread it
  // is posted, which is thread-safe, and a request still queued when the window goes is dropped
  // with it.
  void toGuiThread(UINT message, WPARAM w) {
    HWND window;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!window_) return;
      if (GetCurrentThreadId() != guiThread_) {
        PostMessageW(window_, message, w, 0);
        return;
      }
      window = window_;
    }
    SendMessageW(window, message, w, 0);
  }

  std::mutex mutex_;
  HWND window_ = nullptr;
  DWORD guiThread_ = 0;
  std::string confirmFace_;
};

// Never destroyed: engine threads may still report while the process runs its exit handlers.
FramePort& framePort = *new FramePort;

// The window class, registered once; its icons are the resource "sample" at the sizes the
// system asks for.
bool registerWindowClass(HINSTANCE instance, WNDPROC procedure) {
  static const bool registered = [instance, procedure] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = procedure;
    c.hInstance = instance;
    c.hIcon = static_cast<HICON>(LoadImageW(instance, L"sample", IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON),
                                            GetSystemMetrics(SM_CYICON), LR_SHARED));
    c.hIconSm = static_cast<HICON>(LoadImageW(instance, L"sample", IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON),
                                              GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    c.hbrBackground = nullptr;  // the paint draws the whole client area
    c.lpszClassName = kWindowClass;
    return RegisterClassExW(&c) != 0;
  }();
  return registered;
}

// The primary screen's work area, where the window is centred.
RECT workArea() {
  RECT area{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0))
    area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  return area;
}

int CALLBACK noteFamily(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool fontInstalled(HDC dc, const wchar_t* family) {
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  wcsncpy(wanted.lfFaceName, family, LF_FACESIZE - 1);
  bool found = false;
  EnumFontFamiliesExW(dc, &wanted, noteFamily, reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

POINT clientPoint(LPARAM l) { return {GET_X_LPARAM(l), GET_Y_LPARAM(l)}; }

bool inside(const ButtonPlace& place, POINT p) {
  return p.x >= place.x && p.x < place.x + place.width && p.y >= place.y && p.y < place.y + place.height;
}

}  // namespace

ZephaneFrame::ZephaneFrame(HINSTANCE instance) {
  const std::wstring title = widen(openLauncherFolders());
  if (!registerWindowClass(instance, WindowProc)) return;
  const RECT area = workArea();
  const int x = area.left + (area.right - area.left - kWindowWidth) / 2;
  const int y = area.top + (area.bottom - area.top - kWindowHeight) / 2;
  // A popup has no caption, border or resize frame; the system menu and minimise box let the
  // task bar's entry minimise, restore and close it.
  CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, title.c_str(),
                  WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, x, y, kWindowWidth, kWindowHeight,
                  nullptr, nullptr, instance, this);
  if (!window_) return;

  for (const ButtonPlace& place : windowButtons()) {
    const int i = static_cast<int>(place.button);
    faces_[i] = Picture::load(place.face);
    visible_[i] = place.shownAtStart;
    if (!faces_[i].ok()) fprintf(stderr, "ZephaneLauncher: cannot load %s\n", place.face);
  }
  for (const SkinFile& file : skinFiles()) {
    const std::string path = std::string("Resources/") + file.name;
    Picture& picture = skin_[static_cast<int>(file.image)];
    picture = Picture::load(path, file.width, file.height);
    if (!picture.ok()) fprintf(stderr, "ZephaneLauncher: cannot load %s\n", path.c_str());
  }
  // One column of the fill's file across the whole bar, of which each paint draws as much as the
  // progress says.
  Picture& fill = skin_[static_cast<int>(SkinImage::ProgressFill)];
  fill = Picture::column("Resources/progress.png", kFullBarWidth, 16);
  if (!fill.ok()) fprintf(stderr, "ZephaneLauncher: cannot load Resources/progress.png\n");
  reasonFont_ = MakeReasonFont();

  SetTimer(window_, kTimerId, kTimerPeriodMs, nullptr);
  framePort.attach(window_);
}

ZephaneFrame::~ZephaneFrame() {
  if (window_) DestroyWindow(window_);
  if (reasonFont_) DeleteObject(reasonFont_);
}

WindowPort* ZephaneFrame::port() { return &framePort; }

HFONT ZephaneFrame::MakeReasonFont() {
  HDC screen = GetDC(nullptr);
  LOGFONTW font{};
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    font = metrics.lfMessageFont;
  font.lfHeight = -MulDiv(kReasonPointSize, screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96, 72);
  font.lfWidth = 0;
  // The Chinese editions' reasons need CJK glyphs, which the usual interface fonts lack; these
  // families have them and Latin letters too. Without any of them, the interface font is asked
  // for Chinese glyphs, and the font mapper takes whichever installed face has them.
  static const wchar_t* const kFamilies[] = {
      L"Microsoft YaHei UI", L"Microsoft YaHei", L"SimHei",  L"SimSun", L"Noto Sans CJK SC",
      L"Source Han Sans SC", L"WenQuanYi Micro Hei",  L"Droid Sans Fallback"};
  bool chosen = false;
  for (const wchar_t* family : kFamilies) {
    if (screen && fontInstalled(screen, family)) {
      wcsncpy(font.lfFaceName, family, LF_FACESIZE - 1);
      font.lfCharSet = DEFAULT_CHARSET;
      chosen = true;
      break;
    }
  }
  if (!chosen) font.lfCharSet = GB2312_CHARSET;
  if (screen) ReleaseDC(nullptr, screen);
  return CreateFontIndirectW(&font);
}

void ZephaneFrame::Show() { ShowWindow(window_, SW_SHOW); }

// As on Linux, a face that does not load leaves the face there was.
void ZephaneFrame::SetConfirmFace(const std::string& imagePath) {
  Picture face = Picture::load(imagePath);
  if (!face.ok()) return;
  faces_[static_cast<int>(WindowButton::Confirm)] = std::move(face);
  Repaint(false);
}

void ZephaneFrame::SetConfirmVisible(bool visible) {
  visible_[static_cast<int>(WindowButton::Confirm)] = visible;
  Repaint(false);
}

void ZephaneFrame::Repaint(bool) {
  if (window_) InvalidateRect(window_, nullptr, FALSE);
}

void ZephaneFrame::Close() {
  if (window_) SendMessageW(window_, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK ZephaneFrame::WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* frame = static_cast<ZephaneFrame*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    frame->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(frame));
  }
  auto* frame = reinterpret_cast<ZephaneFrame*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!frame) return DefWindowProcW(window, message, w, l);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    frame->window_ = nullptr;
    return DefWindowProcW(window, message, w, l);
  }
  // Nothing thrown may cross the system's frames; a handler that runs out of memory drops its
  // message.
  try {
    return frame->Handle(message, w, l);
  } catch (...) {
    return 0;
  }
}

LRESULT ZephaneFrame::Handle(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_PAINT: OnPaint(); return 0;
    case WM_ERASEBKGND: return 1;  // the paint covers everything; erasing first would flicker
    case WM_TIMER:
      if (w == kTimerId) OnTimer();
      return 0;
    case WM_LBUTTONDOWN: OnLeftDown(clientPoint(l)); return 0;
    case WM_LBUTTONUP: OnLeftUp(clientPoint(l)); return 0;
    case WM_MOUSEMOVE: OnMouseMove(clientPoint(l), w); return 0;
    case WM_CAPTURECHANGED: OnCaptureLost(); return 0;
    case WM_CLOSE: OnClose(); return 0;
    case WM_DESTROY: OnDestroy(); return 0;
    case kShowMessage: Show(); return 0;
    case kConfirmFaceMessage: SetConfirmFace(framePort.confirmFace()); return 0;
    case kConfirmVisibleMessage: SetConfirmVisible(w != 0); return 0;
    case kRepaintMessage: Repaint(false); return 0;
    case kCloseMessage: Close(); return 0;
    default: return DefWindowProcW(window_, message, w, l);
  }
}

void ZephaneFrame::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window_, &ps);
  if (!dc) return;
  // The whole picture is composed off the screen and copied in one step.
  HDC buffer = CreateCompatibleDC(dc);
  HBITMAP bitmap = buffer ? CreateCompatibleBitmap(dc, kWindowWidth, kWindowHeight) : nullptr;
  bool wasVisible[std::size(visible_)];
  std::copy(std::begin(visible_), std::end(visible_), wasVisible);
  if (bitmap) {
    HGDIOBJ old = SelectObject(buffer, bitmap);
    Paint(buffer);
    BitBlt(dc, 0, 0, kWindowWidth, kWindowHeight, buffer, 0, 0, SRCCOPY);
    SelectObject(buffer, old);
    DeleteObject(bitmap);
  } else {
    Paint(dc);  // no memory for a buffer: straight onto the screen
  }
  if (buffer) DeleteDC(buffer);
  EndPaint(window_, &ps);
  // A paint of part of the window (one uncovered by another) that showed or hid a button
  // elsewhere leaves that button's place as it was: paint all of it.
  if (!std::equal(std::begin(visible_), std::end(visible_), wasVisible)) Repaint(false);
}

void ZephaneFrame::Paint(HDC dc) {
  const PaintPlan plan = currentPaintPlan();
  ApplyChange(WindowButton::Ok, plan.okButton);
  ApplyChange(WindowButton::Confirm, plan.confirmButton);
  ApplyChange(WindowButton::Retry, plan.retryButton);
  {
    Gdiplus::Graphics g(dc);
    setExactDrawing(g);
    g.Clear(Gdiplus::Color(255, 255, 255, 255));
    for (const DrawOp& op : plan.draws) {
      const Picture& picture = skin_[static_cast<int>(op.image)];
      if (op.image == SkinImage::ProgressFill) {
        picture.drawLeft(g, op.x, op.y, plan.fillWidth);
      } else {
        picture.draw(g, op.x, op.y);
      }
    }
  }
  if (plan.reasonLine) DrawReason(dc);
  // The buttons lie over the face, each face from its button's left edge, centred in its height
  // and cut to its area; a pressed button's face sinks by a pixel while the pointer is on it.
  Gdiplus::Graphics g(dc);
  setExactDrawing(g);
  for (const ButtonPlace& place : windowButtons()) {
    const int i = static_cast<int>(place.button);
    if (!visible_[i]) continue;
    const Picture& face = faces_[i];
    int sink = 0;
    if (pressed_ == place.button) {
      POINT pointer{};
      GetCursorPos(&pointer);
      ScreenToClient(window_, &pointer);
      if (inside(place, pointer)) sink = 1;
    }
    g.SetClip(Gdiplus::Rect(place.x, place.y, place.width, place.height));
    face.draw(g, place.x + sink, place.y + (place.height - face.height()) / 2 + sink);
    g.ResetClip();
  }
}

void ZephaneFrame::DrawReason(HDC dc) {
  const std::wstring text = widen(reasonLineText());
  if (text.empty()) return;
  HGDIOBJ font = reasonFont_ ? static_cast<HGDIOBJ>(reasonFont_) : GetStockObject(DEFAULT_GUI_FONT);
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(kReasonColour.r, kReasonColour.g, kReasonColour.b));
  constexpr UINT kFormat = DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP;
  RECT extent{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &extent, kFormat | DT_CALCRECT);
  const int width = extent.right - extent.left;
  RECT at{(kWindowWidth - width) / 2, kReasonLineY, 0, kReasonLineY + extent.bottom - extent.top};
  at.right = at.left + width;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &at, kFormat);
  SelectObject(dc, old);
}

void ZephaneFrame::ApplyChange(WindowButton button, ButtonChange change) {
  if (change == ButtonChange::Show) visible_[static_cast<int>(button)] = true;
  if (change == ButtonChange::Hide) visible_[static_cast<int>(button)] = false;
}

WindowButton ZephaneFrame::ButtonAt(POINT client) const {
  const std::vector<ButtonPlace>& buttons = windowButtons();
  for (auto place = buttons.rbegin(); place != buttons.rend(); ++place) {
    if (visible_[static_cast<int>(place->button)] && inside(*place, client)) return place->button;
  }
  return WindowButton::Count;
}

void ZephaneFrame::OnTimer() {
  Repaint(false);
  onWindowTick();
}

void ZephaneFrame::OnLeftDown(POINT client) {
  SetCapture(window_);
  pressed_ = ButtonAt(client);
  if (pressed_ != WindowButton::Count) {
    Repaint(false);
    return;
  }
  dragging_ = true;
  POINT screen = client;
  ClientToScreen(window_, &screen);
  RECT frame{};
  GetWindowRect(window_, &frame);
  dragOffset_ = {screen.x - frame.left, screen.y - frame.top};
}

void ZephaneFrame::OnMouseMove(POINT client, WPARAM keys) {
  if (pressed_ != WindowButton::Count) {
    Repaint(false);  // the pressed face follows the pointer in and out
    return;
  }
  if (!dragging_ || !(keys & MK_LBUTTON)) return;
  RECT frame{};
  GetWindowRect(window_, &frame);
  const Point to = dragTarget({frame.left, frame.top}, {client.x, client.y},
                              {dragOffset_.x, dragOffset_.y});
  SetWindowPos(window_, nullptr, to.x, to.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ZephaneFrame::OnLeftUp(POINT client) {
  const WindowButton clicked =
      pressed_ != WindowButton::Count && ButtonAt(client) == pressed_ ? pressed_
                                                                      : WindowButton::Count;
  if (GetCapture() == window_) ReleaseCapture();
  OnCaptureLost();
  if (clicked != WindowButton::Count) OnClick(clicked);
}

// The drag or the press ends with the capture, however it was lost.
void ZephaneFrame::OnCaptureLost() {
  if (pressed_ != WindowButton::Count) Repaint(false);
  pressed_ = WindowButton::Count;
  dragging_ = false;
}

void ZephaneFrame::OnClick(WindowButton button) {
  switch (windowButton(button).action) {
    case ButtonAction::Minimize: ShowWindow(window_, SW_MINIMIZE); break;
    case ButtonAction::Quit:
      onQuitPressed();
      Close();
      break;
    case ButtonAction::Confirm:
      onConfirmPressed();
      Close();
      break;
    case ButtonAction::Retry: retryUpdate(); break;
  }
}

void ZephaneFrame::OnClose() {
  // However the window goes, the update stops; the entry point waits for it after the loop.
  requestUpdateStop();
  DestroyWindow(window_);
}

void ZephaneFrame::OnDestroy() {
  KillTimer(window_, kTimerId);
  framePort.attach(nullptr);
  PostQuitMessage(0);
}
