// What the launcher window draws and computes, kept free of the toolkit so that it can be checked
// without a display: the skin table, the picture of each display state as a list of image draws,
// the figures of a progress report and the smoothing of the drawn speed. The frame only turns
// these plans into toolkit calls.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "app/app_state.h"  // DisplayState, shared with the application

constexpr int kWindowWidth = 600;
constexpr int kWindowHeight = 340;
constexpr int kFullBarWidth = 552;   // a progress fill of this width is a full bar
constexpr int kFigureSlot = 12;      // every character of a drawn figure takes this many pixels
constexpr int kPercentSignX = 543;   // the percent figure ends here and its sign starts here
constexpr int kSpeedX = 310;

// Every bitmap of the skin. The digit images follow the order of their index: Digit0 + n is n.
enum class SkinImage {
  Background, Title, Minimize, Close, Logo, Checking, Downloading, ProgressTrack, SpeedLabel,
  Colon, Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  DecimalPoint, PercentSign, KiloUnit, MegaUnit, LinkFailedPicture, Connect, UpdateFailedPicture,
  UpdateFailText, NewestFirstText, ProgressFill,
  Count
};

struct SkinFile {
  SkinImage image;
  const char* name;  // inside Resources/
  int width;         // every file is scaled to exactly this size, whatever its own
  int height;
};

// The skin files in the order the frame loads them. The progress fill is not among them: it is one
// column of "progress.png" stretched to the bar's width on each paint.
const std::vector<SkinFile>& skinFiles();

struct DrawOp {
  SkinImage image;
  int x;
  int y;
  bool masked;  // drawn with the bitmap's transparency; otherwise opaque

  bool operator==(const DrawOp&) const = default;
};

enum class ButtonChange { Keep, Show, Hide };

// What one paint reads of the shared display values.
struct DisplayView {
  int32_t state = Checking;
  bool paintWindowButtons = true;
  int32_t progressPercent = 0;
  int32_t progressBarWidth = 2;
  float shownSpeed = 0.0f;
};

struct PaintPlan {
  std::vector<DrawOp> draws;  // in drawing order, after the white clear
  ButtonChange okButton = ButtonChange::Keep;
  ButtonChange confirmButton = ButtonChange::Keep;
  ButtonChange retryButton = ButtonChange::Keep;
  bool reasonLine = false;    // the failure's one-line reason goes under the failure text
  int fillWidth = 0;          // width to stretch the progress fill to before it is drawn; 0 for none
};

// The picture of one paint. `stateAtButtons` is the state read for the window-button images and
// `view.state` the one read for the rest: the frame reads the shared state twice, as an engine
// thread may change it in between.
PaintPlan paintPlan(const DisplayView& view, int32_t stateAtButtons);
inline PaintPlan paintPlan(const DisplayView& view) { return paintPlan(view, view.state); }

// Draws of a figure: digits and the decimal point each in a 12-pixel slot from x; any other
// character leaves its slot empty.
void drawNumber(std::vector<DrawOp>& out, const std::string& text, int x, int y);

// The percent text of progressPercent and the speed text and unit of shownSpeed (MiB/s).
std::string percentText(int32_t percent);
std::string speedText(float shownSpeed);
SkinImage speedUnit(float shownSpeed);

// Where the failure's reason line is drawn: centred on the window, its top at this height, in
// the skin's light text colour at 11 points.
constexpr int kReasonLineY = 216;
constexpr int kReasonPointSize = 11;
struct Colour {
  uint8_t r, g, b;
};
constexpr Colour kReasonColour{0xE8, 0xF1, 0xFF};

// The five buttons over the face. Each shows one picture, drawn unscaled from its left edge; the
// paint decides whether OK, confirm and retry show (PaintPlan), the application shows the
// confirm button and replaces its face once the update is done.
enum class WindowButton { Minimize, Close, Ok, Confirm, Retry, Count };
// What a click does: minimise the window; stop the update, send the stored exit report and close
// (close and OK); open the configured page and close; run the update again.
enum class ButtonAction { Minimize, Quit, Confirm, Retry };

struct ButtonPlace {
  WindowButton button;
  int x, y, width, height;  // client pixels
  const char* face;         // relative to the folder that holds Resources/
  bool shownAtStart;
  bool titleBar;            // minimise and close: part of the face, without a frame of their own
  ButtonAction action;
};

// The buttons in the order the frame creates them (and stacks them: a later one lies over an
// earlier one where they meet); indexed by WindowButton.
const std::vector<ButtonPlace>& windowButtons();
inline const ButtonPlace& windowButton(WindowButton b) {
  return windowButtons()[static_cast<size_t>(b)];
}

// The state a paint shows for the application's state and the connection: offline shows
// LinkFailed over every state but UpdateFailed, whose retry is the player's to press; back online
// the application's state shows again. The application's state itself is never changed here.
int32_t shownState(int32_t state, bool online);

// The figures of one installed-package report, in single precision as the window keeps them.
struct ProgressFigures {
  int32_t percent;   // 0 to 100
  int32_t barWidth;  // at least 1; above 552 when done passes total
};
ProgressFigures progressFigures(int32_t done, int32_t total);

// The drawn speed, once a second: walks from each sample to the next in seven steps, or jumps when
// two samples differ by less than fifteen percent of the smaller.
class SpeedSmoother {
 public:
  // Appends the current raw speed; `random` is a whole number from 0 to 99 that adds a little
  // movement to the figure. Returns the new shown speed.
  float tick(float rawSpeed, int random);

  float shownSpeed() const { return shownSpeed_; }
  size_t sampleCount() const { return samples_.size(); }
  int rampStep() const { return rampStep_; }

 private:
  std::deque<float> samples_;
  int rampStep_ = 0;
  float shownSpeed_ = 0.0f;
};

// Where the top-left corner of a dragged window goes: the pointer keeps its place on the window.
struct Point { int x; int y; };
Point dragTarget(Point window, Point pointerInClient, Point dragOffset);
