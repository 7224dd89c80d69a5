/*
 * Gives tests temporary folders and plain file reads and writes, with every path kept as UTF-8
 * text using '/'. A constructor makes the folder under a name nobody else holds and aborts the
 * process if it cannot, so a constructed object has a usable path. The file helpers pass their
 * text through nativePath just before each library call, and utf8Path turns a library path back
 * into text.
 */
#include "tests/support/tempdir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "tests/support/system.h"
#include "tests/support/wine.h"

namespace fs = std::filesystem;

// The standard library's folder calls go through the wide functions on Windows, so a folder
// under any name is made and removed whole there too.
TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a name nobody has yet, taken by a create that fails when the name exists.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  // create_directory returns false both for a name already taken and for an error, so either one
  // leaves path_ empty and the next attempt draws a new name.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const std::wstring name = L"zptest-" + std::to_wstring(random()) + L"-" +
                              std::to_wstring(counter++);
    std::error_code ec;
    if (fs::create_directory(base / name, ec)) path_ = utf8Path(base / name) + "/";
  }
  if (path_.empty()) std::abort();
#else
  std::string pattern = (fs::temp_directory_path() / "zptest-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  path_ = pattern + "/";
#endif
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(nativePath(path_), ignored);
}

fs::path nativePath(const std::string& utf8) {
#ifdef _WIN32
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return fs::path(utf8);
#endif
}

std::string utf8Path(const fs::path& path) {
#ifdef _WIN32
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

std::string sourcePath(const std::string& relative) {
  return hostPathOf(std::string(ZP_SOURCE_DIR) + "/" + relative);
}

bool writeTextFile(const std::string& path, const std::string& contents) {
  // A failure here is not reported by itself: the open below then fails, and the stream's state
  // makes the result false.
  std::error_code ignored;
  fs::create_directories(nativePath(path).parent_path(), ignored);
  std::ofstream out(nativePath(path), std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string readTextFile(const std::string& path) {
  std::ifstream in(nativePath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  return fs::is_regular_file(nativePath(path), ignored);
}

// The base class is built first, so path() is already set and ends with '/': "/tmp/zptest-ab/"
// gives "/tmp/zptest-ab".
TempHome::TempHome() : home_(path().substr(0, path().size() - 1)) {
  setEnvironment("HOME", home_);
  if (kOnWindows) setEnvironment("USERPROFILE", home_);
  unsetEnvironment("XDG_DATA_HOME");
  unsetEnvironment("XDG_CONFIG_HOME");
}
