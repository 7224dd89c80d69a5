// Real processes with chosen executable names for the launcher's process tests: a copy of the
// system's "sleep" program placed at a chosen path and started from there, so /proc shows that
// path as its executable. Each copy is killed and reaped when its handle goes, and dies with the
// test process if that ends first.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

class ProcessCopy {
 public:
  // Starts a copy of sleep at path (folders made on the way). ignoreTerm: the copy ignores the
  // polite termination request, so only a forced end stops it.
  explicit ProcessCopy(const std::string& path, bool ignoreTerm = false) : path_(path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fs::copy_file(sleepProgram(), path, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    chmod(path.c_str(), 0755);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      if (ignoreTerm) signal(SIGTERM, SIG_IGN);  // kept across exec
      char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("120"), nullptr};
      execv(path.c_str(), argv);
      _exit(127);
    }
    pid_ = pid;
    // Ready once the kernel shows the copy as the process's executable.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      char buffer[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buffer, sizeof buffer);
      if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == path) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ProcessCopy() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ProcessCopy(const ProcessCopy&) = delete;
  ProcessCopy& operator=(const ProcessCopy&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // True when the copy has ended within the wait (then reaped).
  bool endedWithin(std::chrono::milliseconds wait) {
    if (reaped_) return true;
    auto until = std::chrono::steady_clock::now() + wait;
    do {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return reaped_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  static std::string sleepProgram() {
    for (const char* p : {"/usr/bin/sleep", "/bin/sleep"})
      if (access(p, X_OK) == 0) return p;
    return "/bin/sleep";
  }

  std::string path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};
