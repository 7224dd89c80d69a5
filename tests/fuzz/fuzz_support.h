// Shared by the fuzz targets: one entry point per target, built either for libFuzzer (clang) or
// as a replay program that feeds it every stored input (seeds and regressions) under the
// ordinary sanitized build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// A result that disagrees with its reference is a finding like a crash: abort so that libFuzzer
// keeps the input and the replay fails.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

// Whether the system takes '\' for a separator between names, as Windows does beside '/'.
#ifdef _WIN32
inline constexpr bool kBackslashSeparates = true;
#else
inline constexpr bool kBackslashSeparates = false;
#endif

// A folder of this process's own under the system's temporary folder, made on first use and
// ending with '/'. Targets work below it and clean up after each input.
const std::string& scratch();

// Writes bytes to path whole; false when it cannot.
bool writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
// Removes path and everything below it; a missing path is no error.
void removeTree(const std::string& path);

// Cuts an input into pieces at a separator byte, for targets that take several texts.
class Pieces {
 public:
  Pieces(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  // The next piece up to the separator (or the end); empty once the input is used up.
  std::string next(char separator = '\n') {
    size_t at = rest_.find(separator);
    std::string piece(rest_.substr(0, at));
    rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
    return piece;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
