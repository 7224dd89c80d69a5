/*
 * Converts text and paths between UTF-8 and UTF-16: a first call measures the result, a second
 * fills a string of that size, and the path functions swap separators around this.
 */
#include "platform/win32/wide.h"

#include <windows.h>

#include <algorithm>

namespace platform::win32 {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The explicit size, instead of -1, keeps a terminating NUL out of the count and the result.
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0,
                                   nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, utf8.data(), length,
                      nullptr, nullptr);
  return utf8;
}

std::string narrow(const wchar_t* text) { return text ? narrow(std::wstring(text)) : std::string(); }

std::wstring systemPath(const std::string& path) {
  std::wstring wide = widen(path);
  // Must precede the prefix, which stops the system from accepting '/' as a separator.
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  const bool drivePath = wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\';
  // MAX_PATH counts the NUL: 259 characters still fit, 260 get the prefix.
  if (drivePath && wide.size() >= MAX_PATH) wide.insert(0, L"\\\\?\\");
  return wide;
}

std::string innerPath(const std::wstring& path) {
  std::wstring copy = path;
  if (copy.rfind(L"\\\\?\\", 0) == 0 && copy.size() >= 6 && copy[5] == L':') copy.erase(0, 4);
  std::replace(copy.begin(), copy.end(), L'\\', L'/');
  return narrow(copy);
}

}  // namespace platform::win32
