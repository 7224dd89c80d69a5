// A fresh folder under the system's temporary folder for one test, removed with everything in it
// when the test ends. path() ends with '/', as the runtime's folder functions expect.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + relative
  std::string operator/(const std::string& relative) const { return path_ + relative; }

 private:
  std::string path_;
};

// Small file helpers for fixtures: whole contents in and out, folders made on the way.
bool writeTextFile(const std::string& path, const std::string& contents);
std::string readTextFile(const std::string& path);
bool fileExists(const std::string& path);

// A temporary folder made the process's $HOME for one test, with the XDG variables unset so that
// every user folder resolves inside it. home() has no trailing '/', as $HOME is usually written.
class TempHome : public TempDir {
 public:
  TempHome();
  const std::string& home() const { return home_; }

 private:
  std::string home_;
};
