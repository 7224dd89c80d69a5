/*
 * Works out what the launcher window shows as plain data, with no toolkit calls. Two constant
 * tables give the skin images and the buttons, and paintPlan turns the display values into an
 * ordered list of draws, button changes and a fill width, placing figures through drawNumber.
 * progressFigures turns a report into a percent and a bar width that may exceed the full bar,
 * which paintPlan cuts to size. Only SpeedSmoother carries state from one call to the next, so its
 * tick must run once per time step.
 */
#include "window/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The order here is free of SkinImage's order, as each entry names its own image and the frame
// stores the bitmap under that index.
const std::vector<SkinFile>& skinFiles() {
  static const std::vector<SkinFile> files = {
      {SkinImage::Background, "Background.png", 600, 340},
      {SkinImage::Minimize, "min.png", 60, 32},
      {SkinImage::Close, "Close.png", 60, 32},
      {SkinImage::Title, "title.png", 140, 19},
      {SkinImage::Downloading, "downloading.png", 94, 20},
      {SkinImage::Checking, "checking.png", 134, 20},
      {SkinImage::Connect, "connect.png", 300, 20},
      {SkinImage::UpdateFailText, "updataFail.png", 189, 20},
      {SkinImage::NewestFirstText, "newestFirst.png", 392, 20},
      {SkinImage::SpeedLabel, "downSpeed.png", 79, 20},
      {SkinImage::Colon, "colon.png", 4, 19},
      {SkinImage::Digit1, "1.png", 12, 19},
      {SkinImage::Digit2, "2.png", 12, 19},
      {SkinImage::Digit3, "3.png", 12, 19},
      {SkinImage::Digit4, "4.png", 12, 19},
      {SkinImage::Digit5, "5.png", 12, 19},
      {SkinImage::Digit6, "6.png", 12, 19},
      {SkinImage::Digit7, "7.png", 12, 19},
      {SkinImage::Digit8, "8.png", 12, 19},
      {SkinImage::Digit9, "9.png", 12, 19},
      {SkinImage::Digit0, "0.png", 12, 19},
      {SkinImage::KiloUnit, "kb.png", 41, 19},
      {SkinImage::MegaUnit, "M.png", 36, 19},
      {SkinImage::PercentSign, "fenhao.png", 17, 19},
      {SkinImage::DecimalPoint, "dian.png", 12, 19},
      {SkinImage::Logo, "LOGO.png", 100, 100},
      {SkinImage::LinkFailedPicture, "linkFailed.png", 131, 95},
      {SkinImage::UpdateFailedPicture, "UpdateFailed.png", 131, 117},
      {SkinImage::ProgressTrack, "progressBg.png", 552, 16},
  };
  return files;
}

// Entries must stay in WindowButton order, because windowButton() looks them up by position. OK
// spans y 245 to 285 and confirm 250 to 290 in the same columns, so a paint should show at most
// one of OK, confirm and retry.
const std::vector<ButtonPlace>& windowButtons() {
  static const std::vector<ButtonPlace> buttons = {
      {WindowButton::Minimize, 479, 1, 60, 32, "Resources/min.png", true, true,
       ButtonAction::Minimize},
      {WindowButton::Close, 539, 1, 60, 32, "Resources/Close.png", true, true, ButtonAction::Quit},
      {WindowButton::Ok, 230, 245, 140, 40, "Resources/Determine.png", false, false,
       ButtonAction::Quit},
      {WindowButton::Confirm, 230, 250, 140, 40, "Resources/Determine.png", false, false,
       ButtonAction::Confirm},
      // Retry takes the OK button's place in UpdateFailed.
      {WindowButton::Retry, 230, 245, 140, 40, "Resources/Retry.png", false, false,
       ButtonAction::Retry},
  };
  return buttons;
}

void drawNumber(std::vector<DrawOp>& out, const std::string& text, int x, int y) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The slot follows the character's index, not the count of images drawn, so a skipped
    // character still leaves its gap.
    const int slotX = x + kFigureSlot * static_cast<int>(i);
    if (c >= '0' && c <= '9') {
      // Works only while Digit0 to Digit9 are consecutive in SkinImage: '7' - '0' is 7, which
      // gives Digit7.
      out.push_back({static_cast<SkinImage>(static_cast<int>(SkinImage::Digit0) + (c - '0')), slotX,
                     y, true});
    } else if (c == '.') {
      out.push_back({SkinImage::DecimalPoint, slotX, y, true});
    }
  }
}

std::string percentText(int32_t percent) { return std::to_string(percent); }

std::string speedText(float shownSpeed) {
  char buf[64];
  if (shownSpeed < 1.0f) {
    snprintf(buf, sizeof buf, "%.f", static_cast<double>(shownSpeed * 1024.0f));
  } else {
    snprintf(buf, sizeof buf, "%.2f", static_cast<double>(shownSpeed));
  }
  return buf;
}

// The limit must match the one in speedText, or a figure would be drawn with the wrong unit.
SkinImage speedUnit(float shownSpeed) {
  return shownSpeed < 1.0f ? SkinImage::KiloUnit : SkinImage::MegaUnit;
}

PaintPlan paintPlan(const DisplayView& view, int32_t stateAtButtons) {
  PaintPlan plan;
  auto& d = plan.draws;
  // Later draws cover earlier ones, so the background has to come first.
  d.push_back({SkinImage::Background, 0, 0, false});
  d.push_back({SkinImage::Title, 1, 1, false});
  if (stateAtButtons == Downloading && view.paintWindowButtons) {
    d.push_back({SkinImage::Minimize, 479, 1, false});
    d.push_back({SkinImage::Close, 539, 1, false});
  }
  // Each known state sets all three buttons, since Keep would leave visible whatever the previous
  // state had shown.
  switch (view.state) {
    case Checking:
      d.push_back({SkinImage::Logo, 236, 80, true});
      d.push_back({SkinImage::Checking, 233, 220, false});
      plan.okButton = ButtonChange::Hide;
      plan.confirmButton = ButtonChange::Hide;
      plan.retryButton = ButtonChange::Hide;
      break;
    case Downloading: {
      d.push_back({SkinImage::Logo, 236, 40, true});
      d.push_back({SkinImage::ProgressTrack, 24, 250, true});
      d.push_back({SkinImage::Downloading, 24, 290, true});
      d.push_back({SkinImage::SpeedLabel, 210, 169, true});
      d.push_back({SkinImage::Colon, 291, 169, true});
      plan.okButton = ButtonChange::Hide;
      plan.confirmButton = ButtonChange::Hide;
      plan.retryButton = ButtonChange::Hide;
      const std::string percent = percentText(view.progressPercent);
      // Aligned right against the percent sign: "7" starts at 531 and "100" at 507, and both end
      // at 543.
      drawNumber(d, percent, kPercentSignX - kFigureSlot * static_cast<int>(percent.size()), 290);
      d.push_back({SkinImage::PercentSign, kPercentSignX, 290, true});
      // A width below one pixel cannot be scaled to; the engine never reports one, but the bar
      // must not take the window down if it ever does.
      plan.fillWidth = std::clamp<int32_t>(view.progressBarWidth, 1, kFullBarWidth);
      const std::string speed = speedText(view.shownSpeed);
      // The unit moves with the length of the text: "1.50" fills 310 to 358 and its unit starts at
      // 360.
      d.push_back({speedUnit(view.shownSpeed), 312 + kFigureSlot * static_cast<int>(speed.size()),
                   169, true});
      drawNumber(d, speed, kSpeedX, 169);
      // Comes after the track at the same position, so the fill lies over it.
      d.push_back({SkinImage::ProgressFill, 24, 250, true});
      break;
    }
    case LinkFailed:
      d.push_back({SkinImage::LinkFailedPicture, 230, 55, true});
      d.push_back({SkinImage::Connect, 140, 175, true});
      plan.okButton = ButtonChange::Show;
      plan.confirmButton = ButtonChange::Hide;
      plan.retryButton = ButtonChange::Hide;
      break;
    case UpdateFailed:
      d.push_back({SkinImage::UpdateFailedPicture, 234, 40, true});
      d.push_back({SkinImage::UpdateFailText, 205, 190, true});
      // Retry takes the OK button's place; the window's close button ends the launcher.
      plan.okButton = ButtonChange::Hide;
      plan.confirmButton = ButtonChange::Hide;
      plan.retryButton = ButtonChange::Show;
      // The failure text ends at y 210, which leaves room for the reason at kReasonLineY, 216.
      plan.reasonLine = true;
      break;
    case NewestFirst:
      d.push_back({SkinImage::Logo, 236, 50, true});
      d.push_back({SkinImage::NewestFirstText, 104, 190, true});
      // A connection lost and found again leaves no OK button over the confirm button.
      plan.okButton = ButtonChange::Hide;
      plan.confirmButton = ButtonChange::Show;
      plan.retryButton = ButtonChange::Hide;
      break;
    // An unknown state gets only the background and title, perhaps with the window-button images,
    // and leaves the buttons as they are.
    default:
      break;
  }
  return plan;
}

int32_t shownState(int32_t state, bool online) {
  return online || state == UpdateFailed ? state : LinkFailed;
}

namespace {

// Float to int truncating toward zero, without the undefined behaviour of an out-of-range cast.
int32_t truncateToInt(float v) {
  // Tested first because NaN fails both comparisons below and would reach the cast.
  if (std::isnan(v)) return 0;
  if (v >= 2147483520.0f) return INT32_MAX;  // the largest float below 2^31
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

ProgressFigures progressFigures(int32_t done, int32_t total) {
  ProgressFigures f{};
  // A release that claims no bytes at all is complete as soon as anything of it is installed.
  const float ratio = total > 0 ? static_cast<float>(done) / static_cast<float>(total) : 1.0f;
  // Only the percent is capped here: 1 of 4 gives 25 and width 138, while 5 of 4 gives 100 and
  // width 690.
  f.percent = std::min<int32_t>(truncateToInt(ratio * 100.0f), 100);
  f.barWidth = truncateToInt(ratio * static_cast<float>(kFullBarWidth));
  if (f.barWidth <= 0) f.barWidth = 1;
  return f;
}

float SpeedSmoother::tick(float rawSpeed, int random) {
  samples_.push_back(rawSpeed);
  // With nothing shown yet, the raw speed appears at once. The sample stays queued as the start of
  // the next step.
  if (shownSpeed_ == 0.0f) {
    shownSpeed_ = rawSpeed;
  } else if (samples_.size() >= 2) {
    const float a = samples_[0];
    const float b = samples_[1];
    ++rampStep_;
    const double distance = std::fabs(static_cast<double>(a) - static_cast<double>(b));
    // Equal samples are close too: otherwise the zeros of the seconds before the first report
    // would each take seven ticks to pass, and the figure would trail the download by minutes.
    if (a == b || static_cast<double>(std::min(a, b)) * 0.15 > distance) {
      // Undoes the count made above, so the next pair of samples starts its own ramp at step one.
      rampStep_ = 0;
      shownSpeed_ = b;
      samples_.pop_front();
    } else {
      // Computed from the two samples rather than from the last shown speed, so the random
      // movement never builds up. From 2 to 9 the steps give 3, 4 and so on up to 9, when the
      // older sample is dropped.
      shownSpeed_ = a + static_cast<float>(rampStep_) * (b - a) / 7.0f;
      if (rampStep_ == 7) {
        rampStep_ = 0;
        samples_.pop_front();
      }
    }
  }
  // The smaller scale suits the KiB display: at most 99 * 0.00002 MiB/s, about 2 KiB/s, against
  // about 0.02 MiB/s above the limit.
  const double scale = shownSpeed_ < 1.0f ? 0.00002 : 0.0002;
  shownSpeed_ = static_cast<float>(static_cast<double>(shownSpeed_) + random * scale);
  return shownSpeed_;
}

// With the window at (100, 100), a grip at (30, 10) and the pointer now at (50, 15), the corner
// goes to (120, 105). Nothing limits the result to the screen.
Point dragTarget(Point window, Point pointerInClient, Point dragOffset) {
  return {window.x + pointerInClient.x - dragOffset.x, window.y + pointerInClient.y - dragOffset.y};
}
