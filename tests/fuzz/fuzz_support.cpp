#include "tests/fuzz/fuzz_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace fuzz {

const std::string& scratch() {
  // Never destroyed: the clean-up at exit runs after the destructors of statics made later.
  static const std::string* folder = [] {
    // A name nobody has yet, taken by a create that fails when the name exists (as mkdtemp
    // does, which Windows lacks).
    std::random_device random;
    std::string made;
    for (int attempt = 0; attempt < 100 && made.empty(); ++attempt) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() / ("zpfuzz-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) made = candidate.generic_string();
    }
    if (made.empty()) std::abort();
    auto* path = new std::string(made + "/");
    // Every exit path of a libFuzzer run ends in exit(), which runs this.
    std::atexit([] { removeTree(scratch()); });
    return path;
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
