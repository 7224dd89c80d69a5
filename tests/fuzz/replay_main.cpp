// Replays a fuzz target's stored inputs: its seeds and the inputs that once found a fault. Run by
// the ordinary test suite, so every sanitized build checks them again.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  // Folders to replay: the arguments, or the target's own seeds and regressions.
  std::vector<std::string> folders(argv + 1, argv + argc);
  if (folders.empty()) {
    folders = {std::string(ZP_SOURCE_DIR) + "/tests/fuzz/seeds/" + ZP_FUZZ_TARGET,
               std::string(ZP_SOURCE_DIR) + "/tests/fuzz/regressions/" + ZP_FUZZ_TARGET};
  }
  std::vector<std::string> inputs;
  for (const std::string& folder : folders) {
    std::error_code ec;
    if (fs::is_regular_file(folder, ec)) inputs.push_back(folder);
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) inputs.push_back(it->path().string());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs for %s\n", ZP_FUZZ_TARGET);
    return 1;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(""), 0);
  for (const std::string& input : inputs) {
    std::string bytes = fuzz::readFile(input);
    std::fprintf(stderr, "%s\n", input.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed for %s\n", inputs.size(), ZP_FUZZ_TARGET);
  return 0;
}
