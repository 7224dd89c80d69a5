// Progress display of the command-line tools, on standard error.
//
// On a terminal it redraws one status line in place (at most ten times a second): a bar when
// the totals are known, files and bytes done, and the byte rate (the caller's, else the average
// since start). Otherwise (a pipe or a file) it prints plain lines, at most one a second, so logs
// stay readable. Use it from one thread.
//
//   Progress progress("packing");
//   progress.setTotals(fileCount, byteCount);          // optional; 0 means unknown
//   progress.update(filesDone, bytesDone, fileName);   // as often as convenient (a rate may
//                                                      // be given; else the average since start)
//   progress.note("skipped x");                        // a message line that keeps the bar
//   progress.finish();                                 // final line with the totals
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class Progress {
 public:
  // out defaults to stderr; the terminal decision is made once, here.
  explicit Progress(std::string label, std::FILE* out = stderr);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void setTotals(int64_t files, int64_t bytes);
  // current may be NULL. bytesPerSecond is the rate to show; below 0, the average since start.
  // Throttled: only some calls print.
  void update(int64_t filesDone, int64_t bytesDone, const char* current = nullptr,
              double bytesPerSecond = -1.0);
  // Prints a whole line, clearing the status line first on a terminal.
  void note(const std::string& line);
  // Prints the last state unthrottled and ends the status line. Later calls print nothing more.
  void finish();

  bool terminal() const { return terminal_; }

  // "12.3 MiB" style sizes, and the status text without any terminal control (for tests).
  static std::string formatBytes(double bytes);
  std::string statusText() const;

 private:
  void draw(bool force);

  std::string label_;
  std::FILE* out_;
  bool terminal_;
  bool finished_ = false;
  bool drawn_ = false;
  int64_t totalFiles_ = 0;
  int64_t totalBytes_ = 0;
  int64_t files_ = 0;
  int64_t bytes_ = 0;
  double rate_ = -1.0;
  std::string current_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};
