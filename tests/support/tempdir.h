// A fresh folder under the system's temporary folder for one test, removed with everything in it
// when the test ends. path() uses '/' and ends with it, as the runtime's folder functions expect
// (on Windows too: "C:/Users/me/AppData/Local/Temp/zptest-.../").
#pragma once

#include <filesystem>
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

// Small file helpers for fixtures: whole contents in and out, folders made on the way. Paths are
// UTF-8 with '/', as inside the program.
bool writeTextFile(const std::string& path, const std::string& contents);
std::string readTextFile(const std::string& path);
bool fileExists(const std::string& path);

// The standard library's path of a UTF-8 path, and back (with '/'). A std::string given to
// std::filesystem directly is read in the system's narrow code page, which on Windows is not
// UTF-8: names beyond ASCII go through these.
std::filesystem::path nativePath(const std::string& utf8);
std::string utf8Path(const std::filesystem::path& path);

// A file of the source tree (relative to its root), as this program can open it.
std::string sourcePath(const std::string& relative);

// A temporary folder made the process's $HOME for one test, with the XDG variables unset so that
// every user folder resolves inside it. home() has no trailing '/', as $HOME is usually written.
// On Windows it is also %USERPROFILE%, which the shell's own folders do not follow.
class TempHome : public TempDir {
 public:
  TempHome();
  const std::string& home() const { return home_; }

 private:
  std::string home_;
};
