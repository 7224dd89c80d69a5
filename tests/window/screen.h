// Looking at a launcher window on a virtual X display from a Linux test: programs started with an
// environment of their own, the display server, screenshots read back as pixels, and which
// display state a screenshot shows, told by the colours of the skin (scripts/make-skin.py).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace screen {

struct Rgb {
  int r, g, b;
};
constexpr Rgb kFill{0x35, 0xC2, 0xFF};     // progress.png, also the logo's ring
constexpr Rgb kTrack{0x1B, 0x2A, 0x44};    // progressBg.png inside its border
constexpr Rgb kConfirm{0x2E, 0xB8, 0x72};  // ptDetermine.png
constexpr Rgb kOk{0xF2, 0x9B, 0x38};       // Determine.png
constexpr Rgb kCross{0xFF, 0x6B, 0x6B};    // the cross of Close.png
constexpr Rgb kRetry{0x3D, 0x7B, 0xEA};    // Retry.png
constexpr Rgb kText{0xE8, 0xF1, 0xFF};     // the failure's reason line

// The environment of this process with some names replaced or removed (empty value).
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

// Starts argv (looked up in PATH); its standard output goes to outFd when that is not -1, its
// standard error is appended to the file errPath when that is not empty. -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int outFd = -1, const std::string& errPath = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (!errPath.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs argv to its end: its exit status (-1 when it did not run or did not exit by itself), and
// its standard output in *out.
inline int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string* out = nullptr, const std::string& errPath = "") {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn(argv, env, fds[1], errPath);
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(fds[0]);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A virtual X display on the first free display number, stopped with the object.
class Xvfb {
 public:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;  // the write end must reach the server
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                  "-nolisten", "tcp"},
                 environmentWith({}));
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end && poll(&p, 1, 200) >= 0) {
      char c;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A picture of the window as RGB pixels.
struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;

  Rgb at(int x, int y) const {
    const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  bool is(int x, int y, Rgb c, int tolerance = 8) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    const Rgb p = at(x, y);
    return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
           std::abs(p.b - c.b) <= tolerance;
  }
  int count(int x0, int y0, int w, int h, Rgb c) const {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) n += is(x, y, c) ? 1 : 0;
    return n;
  }
  // Length of the progress fill: the run of fill colour from the bar's left end on its middle row.
  int fillExtent() const {
    int x = 24;
    while (x < 600 && is(x, 258, kFill)) ++x;
    return x - 24;
  }
};

inline bool readPpm(const std::string& path, Shot* shot) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxValue = 0;
  in >> magic >> shot->width >> shot->height >> maxValue;
  in.get();
  if (!in || magic != "P6" || maxValue != 255) return false;
  shot->rgb.resize(size_t(shot->width) * size_t(shot->height) * 3);
  in.read(reinterpret_cast<char*>(shot->rgb.data()), std::streamsize(shot->rgb.size()));
  return bool(in);
}

// The X window (xdotool) to a PNG at png and back as pixels through a PPM beside it.
inline bool capture(const std::string& window, const std::vector<std::string>& env,
                    const std::string& png, Shot* shot) {
  if (window.empty()) return false;
  const std::string ppm = png + ".ppm";
  if (run({"import", "-silent", "-window", window, png}, env) != 0) return false;
  if (run({"convert", png, ppm}, env) != 0) return false;
  return readPpm(ppm, shot);
}

enum class Seen { Nothing, Checking, Downloading, LinkFailed, UpdateFailed, NewestFirst };

inline const char* seenName(Seen s) {
  switch (s) {
    case Seen::Checking: return "checking";
    case Seen::Downloading: return "downloading";
    case Seen::LinkFailed: return "link-failed";
    case Seen::UpdateFailed: return "update-failed";
    case Seen::NewestFirst: return "newest-first";
    default: return "nothing";
  }
}

// Which display the picture shows, told by a few pixels of each state's own images.
inline Seen classify(const Shot& s) {
  if (s.width != 600 || s.height != 340) return Seen::Nothing;
  if (s.count(230, 250, 140, 40, kConfirm) > 300) return Seen::NewestFirst;
  if (s.count(230, 245, 140, 40, kOk) > 300) return Seen::LinkFailed;
  if (s.count(230, 245, 140, 40, kRetry) > 300) return Seen::UpdateFailed;
  if (s.is(26, 258, kFill) || s.is(560, 258, kTrack)) return Seen::Downloading;
  if (s.is(286, 85, kFill)) return Seen::Checking;  // the logo's ring, drawn lower than later
  return Seen::Nothing;
}

// A launcher started on the display, looked at and worked with xdotool: found by its window's
// title (or, before it has one, by its process), screenshot until it shows a state, clicked and
// dragged. The process is killed with the object unless it ended before.
class WindowedProcess {
 public:
  // scratch: a folder (ending with '/') for screenshots and the standard error file; shots: where
  // each state seen is kept, under shotPrefix and the state's name.
  WindowedProcess(std::string scratch, std::string shots, std::string shotPrefix,
                  std::chrono::seconds waitLimit)
      : scratch_(std::move(scratch)),
        shots_(std::move(shots)),
        shotPrefix_(std::move(shotPrefix)),
        waitLimit_(waitLimit) {}
  ~WindowedProcess() { stop(); }
  WindowedProcess(const WindowedProcess&) = delete;
  WindowedProcess& operator=(const WindowedProcess&) = delete;

  // What the process wrote to standard error.
  std::string errors() const {
    std::ifstream in(errorsPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Its visible window, titled with the launch name, once it has one.
  std::string window() {
    if (!window_.empty()) return window_;
    std::string out;
    run({"xdotool", "search", "--onlyvisible", "--name", "^" + title_ + "$"}, env_, &out);
    // Without its launch configuration the window has no title; the toolkit names its process.
    if (out.empty() && pid_ > 0)
      run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid_)}, env_, &out);
    window_ = out.substr(0, out.find('\n'));
    return window_;
  }

  bool capture(Shot* shot, const std::string& png) { return screen::capture(window(), env_, png, shot); }

  // Keeps the latest screenshot of waitFor under name, beside the states' own.
  void saveShot(const std::string& name) const {
    std::error_code ec;
    std::filesystem::copy_file(scratch_ + "shot.png", shots_ + shotPrefix_ + name + ".png",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }

  // Screenshots until the window shows want and the picture passes also. Every state seen on
  // the way is kept, its latest picture. False when that does not come within the limit (the
  // object's own when limit is zero).
  bool waitFor(Seen want, Shot* shot, const std::function<bool(const Shot&)>& also = nullptr,
               std::chrono::seconds limit = std::chrono::seconds(0)) {
    std::error_code ec;
    std::filesystem::create_directories(shots_, ec);
    const auto end = std::chrono::steady_clock::now() + (limit.count() > 0 ? limit : waitLimit_);
    const std::string scratch = scratch_ + "shot.png";
    while (std::chrono::steady_clock::now() < end && running()) {
      if (capture(shot, scratch)) {
        const Seen seen = classify(*shot);
        if (seen != Seen::Nothing) {
          std::filesystem::copy_file(scratch, shots_ + shotPrefix_ + seenName(seen) + ".png",
                                     std::filesystem::copy_options::overwrite_existing, ec);
        }
        if (seen == want && (!also || also(*shot))) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!running()) {
      std::cerr << "the launcher ended, status " << exitStatus_ << "; its standard error:\n"
                << errors() << "\n";
    }
    return false;
  }

  // Where the window's top-left corner is on the screen.
  bool position(int* x, int* y) {
    std::string out;
    if (run({"xdotool", "getwindowgeometry", "--shell", window()}, env_, &out) != 0) return false;
    const size_t px = out.find("X="), py = out.find("Y=");
    if (px == std::string::npos || py == std::string::npos) return false;
    *x = atoi(out.c_str() + px + 2);
    *y = atoi(out.c_str() + py + 2);
    return true;
  }

  // Presses the left button at (x, y) of the window, moves the pointer by (dx, dy) in steps and
  // releases it there.
  bool drag(int x, int y, int dx, int dy) {
    if (run({"xdotool", "mousemove", "--window", window(), std::to_string(x), std::to_string(y),
             "mousedown", "1"},
            env_) != 0)
      return false;
    for (int step = 1; step <= 4; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      run({"xdotool", "mousemove_relative", "--", std::to_string(dx / 4), std::to_string(dy / 4)},
          env_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return run({"xdotool", "mouseup", "1"}, env_) == 0;
  }

  bool click(int x, int y) {
    return run({"xdotool", "mousemove", "--window", window(), std::to_string(x), std::to_string(y),
                "click", "1"},
               env_) == 0;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }

  // True when the process ends within the limit.
  bool waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int exitStatus() const { return exitStatus_; }

 protected:
  // Starts argv with the object's environment, standard error to its file, the window to be
  // found under title.
  bool spawnWindowed(const std::vector<std::string>& argv, const std::string& title) {
    title_ = title;
    pid_ = spawn(argv, env_, -1, errorsPath());
    return pid_ > 0;
  }
  // Kills the process if it still runs; what a derived object removes after that is no longer
  // in use.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string errorsPath() const { return scratch_ + "launcher-stderr.txt"; }
  pid_t pid() const { return pid_; }

  std::vector<std::string> env_;

 private:
  std::string scratch_, shots_, shotPrefix_;
  std::chrono::seconds waitLimit_;
  std::string title_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string window_;
};

}  // namespace screen
