#include "window/events.h"

#include <gtest/gtest.h>

#include "app/app_state.h"

// The progress handler's work, which both frames share. A failed attempt (done 0) carries no
// figures and must not wipe the bar; a report must end Checking and nothing else, as the
// application's failure and ready displays outlast the engine's last reports.
TEST(EventsTest, ProgressReports) {
  struct Case {
    const char* name;
    int32_t stateBefore;
    int done, total;
    bool repaintNow;
    int32_t percent, bar;  // after the report
    int32_t stateAfter;
  };
  const Case cases[] = {
      {"the first report ends Checking", Checking, 1 << 20, 4 << 20, false, 25, 138, Downloading},
      {"a failed attempt keeps the figures", Downloading, 0, 3, false, 25, 138, Downloading},
      {"a failed attempt ends Checking too", Checking, 0, 1, false, 25, 138, Downloading},
      {"the last package repaints at once", Downloading, 5000, 5000, true, 100, 552, Downloading},
      {"the failure display stays", UpdateFailed, 1, 2, false, 50, 276, UpdateFailed},
      {"the no-connection display stays", LinkFailed, 1, 4, false, 25, 138, LinkFailed},
      {"the ready display stays", NewestFirst, 3, 3, true, 100, 552, NewestFirst},
  };
  progressPercent.store(0);
  progressBarWidth.store(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    displayState.store(c.stateBefore);
    EXPECT_EQ(recordProgress(c.done, c.total), c.repaintNow);
    EXPECT_EQ(progressPercent.load(), c.percent);
    EXPECT_EQ(progressBarWidth.load(), c.bar);
    EXPECT_EQ(displayState.load(), c.stateAfter);
  }
  displayState.store(Checking);
}
