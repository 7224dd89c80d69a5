#include "window/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/support/tempdir.h"

namespace {

// The draws of one image, in plan order.
std::vector<DrawOp> drawsOf(const PaintPlan& plan, SkinImage image) {
  std::vector<DrawOp> out;
  for (const DrawOp& d : plan.draws) {
    if (d.image == image) out.push_back(d);
  }
  return out;
}

SkinImage digit(int n) { return static_cast<SkinImage>(static_cast<int>(SkinImage::Digit0) + n); }

// The figure drawn on row y, read back from the plan as text with its first slot's x.
std::pair<std::string, int> figureOnRow(const PaintPlan& plan, int y) {
  std::vector<DrawOp> row;
  for (const DrawOp& d : plan.draws) {
    const bool figure = (d.image >= SkinImage::Digit0 && d.image <= SkinImage::Digit9) ||
                        d.image == SkinImage::DecimalPoint;
    if (figure && d.y == y) row.push_back(d);
  }
  std::sort(row.begin(), row.end(), [](const DrawOp& a, const DrawOp& b) { return a.x < b.x; });
  std::string text;
  for (const DrawOp& d : row) {
    text += d.image == SkinImage::DecimalPoint
                ? '.'
                : static_cast<char>('0' + (static_cast<int>(d.image) -
                                           static_cast<int>(SkinImage::Digit0)));
  }
  return {text, row.empty() ? -1 : row.front().x};
}

}  // namespace

TEST(LayoutTest, DownloadingFigures) {
  struct Case {
    const char* name;
    DisplayView view;
    std::string percent;
    int percentX;
    std::string speed;
    SkinImage unit;
    int unitX;
    int fillWidth;
  };
  DisplayView initial;
  initial.state = Downloading;
  auto with = [&](int percent, int bar, float speed) {
    DisplayView v = initial;
    v.progressPercent = percent;
    v.progressBarWidth = bar;
    v.shownSpeed = speed;
    return v;
  };
  const Case cases[] = {
      {"before any report", initial, "0", 531, "0", SkinImage::KiloUnit, 324, 2},
      {"percent 7", with(7, 40, 0.0f), "7", 531, "0", SkinImage::KiloUnit, 324, 40},
      {"percent 100", with(100, 552, 0.0f), "100", 507, "0", SkinImage::KiloUnit, 324, 552},
      {"half a MiB/s in KiB", with(50, 276, 0.5f), "50", 519, "512", SkinImage::KiloUnit, 348,
       276},
      {"MiB/s with two decimals", with(50, 276, 2.5f), "50", 519, "2.50", SkinImage::MegaUnit, 360,
       276},
      {"exactly 1 MiB/s", with(50, 276, 1.0f), "50", 519, "1.00", SkinImage::MegaUnit, 360, 276},
      {"bar past its track", with(100, 700, 0.0f), "100", 507, "0", SkinImage::KiloUnit, 324,
       552},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PaintPlan plan = paintPlan(c.view);
    EXPECT_EQ(figureOnRow(plan, 290), std::make_pair(c.percent, c.percentX));
    EXPECT_EQ(drawsOf(plan, SkinImage::PercentSign),
              (std::vector<DrawOp>{{SkinImage::PercentSign, 543, 290, true}}));
    EXPECT_EQ(figureOnRow(plan, 169), std::make_pair(c.speed, 310));
    EXPECT_EQ(drawsOf(plan, c.unit), (std::vector<DrawOp>{{c.unit, c.unitX, 169, true}}));
    EXPECT_EQ(plan.fillWidth, c.fillWidth);
    // The fill goes over its track, last of all.
    EXPECT_EQ(plan.draws.back(), (DrawOp{SkinImage::ProgressFill, 24, 250, true}));
  }
}

TEST(LayoutTest, FigureSlots) {
  // Characters without an image keep their slot, so a minus sign shifts the digits right.
  std::vector<DrawOp> out;
  drawNumber(out, "-3.5", 100, 7);
  EXPECT_EQ(out, (std::vector<DrawOp>{{digit(3), 112, 7, true},
                                      {SkinImage::DecimalPoint, 124, 7, true},
                                      {digit(5), 136, 7, true}}));
}

TEST(LayoutTest, StatesAndButtons) {
  struct Case {
    int32_t state;
    bool paintWindowButtons;
    ButtonChange ok, confirm, retry;
    bool reasonLine;
    std::vector<DrawOp> after;  // the draws after background and title
  };
  const ButtonChange keep = ButtonChange::Keep, show = ButtonChange::Show;
  const ButtonChange hide = ButtonChange::Hide;
  const Case cases[] = {
      {Checking, true, hide, hide, hide, false,
       {{SkinImage::Logo, 236, 80, true}, {SkinImage::Checking, 233, 220, false}}},
      {LinkFailed, true, show, hide, hide, false,
       {{SkinImage::LinkFailedPicture, 230, 55, true}, {SkinImage::Connect, 140, 175, true}}},
      // Retry in the OK button's place, and the reason under the failure text.
      {UpdateFailed, false, hide, hide, show, true,
       {{SkinImage::UpdateFailedPicture, 234, 40, true},
        {SkinImage::UpdateFailText, 205, 190, true}}},
      // After LinkFailed (a connection lost and found) no OK button stays over the confirm button.
      {NewestFirst, false, hide, show, hide, false,
       {{SkinImage::Logo, 236, 50, true}, {SkinImage::NewestFirstText, 104, 190, true}}},
      {0, true, keep, keep, keep, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    DisplayView v;
    v.state = c.state;
    v.paintWindowButtons = c.paintWindowButtons;
    const PaintPlan plan = paintPlan(v);
    std::vector<DrawOp> want = {{SkinImage::Background, 0, 0, false},
                                {SkinImage::Title, 1, 1, false}};
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(plan.draws, want);
    EXPECT_EQ(plan.okButton, c.ok);
    EXPECT_EQ(plan.confirmButton, c.confirm);
    EXPECT_EQ(plan.retryButton, c.retry);
    EXPECT_EQ(plan.reasonLine, c.reasonLine);
    EXPECT_EQ(plan.fillWidth, 0);
  }
}

TEST(LayoutTest, WindowButtonImagesOnlyUntilTheRealButtonsShow) {
  DisplayView v;
  v.state = Downloading;
  const std::vector<DrawOp> images = {{SkinImage::Minimize, 479, 1, false},
                                      {SkinImage::Close, 539, 1, false}};
  const PaintPlan before = paintPlan(v);
  EXPECT_EQ(std::vector<DrawOp>(before.draws.begin() + 2, before.draws.begin() + 4), images);
  v.paintWindowButtons = false;
  EXPECT_TRUE(drawsOf(paintPlan(v), SkinImage::Minimize).empty());
  // The images follow the state read first, even when an engine thread changes it mid-paint.
  v.paintWindowButtons = true;
  v.state = LinkFailed;
  EXPECT_EQ(drawsOf(paintPlan(v, Downloading), SkinImage::Close).size(), 1u);
  EXPECT_TRUE(drawsOf(paintPlan(v, LinkFailed), SkinImage::Close).empty());
}

TEST(LayoutTest, SkinTable) {
  std::set<std::string> names;
  std::set<SkinImage> images;
  for (const SkinFile& f : skinFiles()) {
    names.insert(f.name);
    images.insert(f.image);
  }
  EXPECT_EQ(names.size(), skinFiles().size());
  // Every image but the fill, which comes from "progress.png", has exactly one file.
  EXPECT_EQ(images.size(), static_cast<size_t>(SkinImage::Count) - 1);
  EXPECT_FALSE(images.count(SkinImage::ProgressFill));
  for (const char* exact : {"updataFail.png", "LOGO.png", "UpdateFailed.png", "Close.png", "M.png"}) {
    EXPECT_TRUE(names.count(exact)) << exact;
  }
}

TEST(LayoutTest, ButtonTable) {
  const std::vector<ButtonPlace>& buttons = windowButtons();
  ASSERT_EQ(buttons.size(), static_cast<size_t>(WindowButton::Count));
  for (size_t i = 0; i < buttons.size(); ++i) {
    const ButtonPlace& b = buttons[i];
    SCOPED_TRACE(b.face);
    // windowButton() indexes the table by the enum.
    EXPECT_EQ(static_cast<size_t>(b.button), i);
    EXPECT_TRUE(fileExists(std::string(ZP_SOURCE_DIR) + "/" + b.face)) << "not in the skin";
    EXPECT_GE(b.x, 0);
    EXPECT_GE(b.y, 0);
    EXPECT_LE(b.x + b.width, kWindowWidth);
    EXPECT_LE(b.y + b.height, kWindowHeight);
  }
  // Retry stands exactly where OK stands; only the window buttons show before any paint.
  const ButtonPlace& ok = windowButton(WindowButton::Ok);
  const ButtonPlace& retry = windowButton(WindowButton::Retry);
  EXPECT_EQ(std::make_pair(retry.x, retry.y), std::make_pair(ok.x, ok.y));
  EXPECT_EQ(std::make_pair(retry.width, retry.height), std::make_pair(ok.width, ok.height));
  for (const ButtonPlace& b : buttons) EXPECT_EQ(b.shownAtStart, b.titleBar) << b.face;
}

// Offline used to overwrite the state itself: back online, LinkFailed became Downloading, so a
// launcher offline at start showed a bar that never moved, and a blip after the update hid the
// confirm button for good. The connection now only changes what is shown.
TEST(LayoutTest, OnlineCheck) {
  struct Case {
    int32_t state;
    int32_t offline, online;  // shown
  };
  const Case cases[] = {
      {Checking, LinkFailed, Checking},
      {Downloading, LinkFailed, Downloading},
      {LinkFailed, LinkFailed, LinkFailed},
      {NewestFirst, LinkFailed, NewestFirst},
      {UpdateFailed, UpdateFailed, UpdateFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(c.offline, shownState(c.state, false));
    EXPECT_EQ(c.online, shownState(c.state, true));
  }
}

TEST(LayoutTest, ProgressFigures) {
  struct Case {
    const char* name;
    int32_t done, total;
    int32_t percent, bar;
  };
  const Case cases[] = {
      {"a quarter", 1 << 20, 4 << 20, 25, 138},
      {"truncated, not rounded", 999, 1000, 99, 551},
      {"the last report fills the bar", 5000, 5000, 100, 552},
      {"a tiny share still shows a pixel", 1, 1000000, 0, 1},
      {"more than announced", 3000, 1000, 100, 1656},
      {"nothing announced", 10, 0, 100, 552},
      {"done far past total", INT32_MAX, 1, 100, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgressFigures f = progressFigures(c.done, c.total);
    EXPECT_EQ(f.percent, c.percent);
    EXPECT_EQ(f.barWidth, c.bar);
  }
}

TEST(LayoutTest, SpeedSmoothing) {
  // Steady transfer: every sample within fifteen percent of the last, so the drawn speed is the
  // sample of the same tick and the list never holds more than two.
  SpeedSmoother steady;
  const float samples[] = {2.0f, 2.1f, 2.2f, 2.15f, 2.3f};
  for (float s : samples) {
    EXPECT_FLOAT_EQ(steady.tick(s, 0), s);
    EXPECT_LE(steady.sampleCount(), 2u);
  }

  // A jump from 1 to 2 MiB/s walks there in seven equal steps, one per tick.
  SpeedSmoother ramp;
  EXPECT_FLOAT_EQ(ramp.tick(1.0f, 0), 1.0f);
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE(step);
    EXPECT_FLOAT_EQ(ramp.tick(2.0f, 0), 1.0f + static_cast<float>(step) / 7.0f);
  }
  EXPECT_EQ(ramp.rampStep(), 0);
  // Seven ticks appended seven samples and removed one: the list grows while samples differ.
  EXPECT_EQ(ramp.sampleCount(), 7u);
  // The next ramp starts from the sample that followed; 2 to 2 is close, so it jumps.
  EXPECT_FLOAT_EQ(ramp.tick(2.0f, 0), 2.0f);
  EXPECT_EQ(ramp.sampleCount(), 7u);
}

TEST(LayoutTest, ZerosBeforeTheFirstReportDoNotHoldTheSpeedBack) {
  // Equal samples used to ramp like differing ones, seven ticks each, so a minute of checking
  // left the figure minutes behind the download.
  SpeedSmoother s;
  for (int i = 0; i < 60; ++i) s.tick(0.0f, 1);
  EXPECT_LE(s.sampleCount(), 2u);
  for (int step = 1; step <= 7; ++step) s.tick(2.0f, 0);
  EXPECT_FLOAT_EQ(s.shownSpeed(), 2.0f);
}

TEST(LayoutTest, SpeedRandomAddition) {
  // Before any report the figure moves only by the random addition, under 0.002 MiB/s.
  SpeedSmoother idle;
  EXPECT_FLOAT_EQ(idle.tick(0.0f, 99), static_cast<float>(99 * 0.00002));
  EXPECT_LT(idle.tick(0.0f, 99), 0.002f);
  EXPECT_EQ(speedText(idle.shownSpeed()), "2");
  // From 1 MiB/s on the addition is ten times larger.
  SpeedSmoother fast;
  EXPECT_FLOAT_EQ(fast.tick(3.0f, 50), static_cast<float>(3.0 + 50 * 0.0002));
}

TEST(LayoutTest, DragKeepsThePointerOnTheWindow) {
  EXPECT_EQ(dragTarget({100, 50}, {30, 20}, {10, 5}).x, 120);
  EXPECT_EQ(dragTarget({100, 50}, {30, 20}, {10, 5}).y, 65);
}
