#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fuzz {

const std::string& scratch() {
  // Never destroyed: the clean-up at exit runs after the destructors of statics made later.
  static const std::string* folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zpfuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    auto* made = new std::string(pattern + "/");
    // Every exit path of a libFuzzer run ends in exit(), which runs this.
    std::atexit([] { removeTree(scratch()); });
    return made;
  }();
  return *folder;
}

bool writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace fuzz
