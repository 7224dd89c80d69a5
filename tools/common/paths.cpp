#include "tools/common/paths.h"

// Windows' conversions throw for text that is no UTF-8 (or UTF-16): such a name names nothing,
// and an empty path says so to every call it reaches.
std::filesystem::path pathOf(const std::string& utf8) {
  try {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
  } catch (...) {
    return std::filesystem::path();
  }
}

std::string textOf(const std::filesystem::path& path) {
  try {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
  } catch (...) {
    return std::string();
  }
}
