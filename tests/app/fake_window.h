// A window for the launcher application's tests: records what the application asks of it.
#pragma once

#include <atomic>
#include <string>

#include "app/window_port.h"

class FakeWindow final : public WindowPort {
 public:
  void showWindow() override { ++shown; }
  void setConfirmFace(const std::string& imagePath) override { confirmFace = imagePath; }
  void setConfirmVisible(bool visible) override { confirmVisible = visible; }
  void requestRepaint(bool eraseBackground) override {
    ++repaints;
    erased = erased || eraseBackground;
  }
  int OnProgress(const char* file, int done, int total) override {
    lastFile = file ? file : "";
    lastDone = done;
    lastTotal = total;
    ++progressCalls;
    return 7;
  }
  void showRefusal(const std::string& title, const std::string& text) override {
    refusalTitle = title;
    refusalText = text;
    ++refusals;
  }
  void closeWindow() override { ++closes; }

  std::atomic<int> shown{0};  // also read by a test's report server while start-up waits
  std::string confirmFace;
  bool confirmVisible = false;
  int repaints = 0;
  bool erased = false;
  std::string lastFile;
  int lastDone = 0, lastTotal = 0;
  std::atomic<int> progressCalls{0};
  std::string refusalTitle, refusalText;
  int refusals = 0;
  int closes = 0;
};
