/*
 * Translates paths between a Windows program and the Unix system under it by asking Wine's own
 * kernel32 functions, looked up at run time. Each lookup gives null outside Wine, which is also
 * how Wine is detected. Text is widened or narrowed around the calls, and the buffers they return
 * are copied and then freed here. In a build for other systems, paths pass through unchanged.
 */
#include "tests/support/wine.h"

#ifdef _WIN32

#include <windows.h>

#include <algorithm>

namespace {

// Wine's own kernel32 exports; absent on Windows. Both return memory of the process heap.
using UnixFileName = char*(__cdecl*)(const wchar_t*);
using DosFileName = wchar_t*(__cdecl*)(const char*);

template <typename Function>
Function wineExport(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC found = kernel ? GetProcAddress(kernel, name) : nullptr;
  // Through the generic function type, which may be cast to any other.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

std::wstring widen(const std::string& text) {
  // The length is passed explicitly, so n counts no terminator; empty text gives 0 and an empty
  // result.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace

bool underWine() { return wineExport<UnixFileName>("wine_get_unix_file_name") != nullptr; }

std::string unixPathOf(const std::string& path) {
  auto convert = wineExport<UnixFileName>("wine_get_unix_file_name");
  if (!convert) return "";
  std::wstring wide = widen(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  char* unix = convert(wide.c_str());
  if (!unix) return "";
  std::string out = unix;
  // The buffer came from the process heap, so it goes back there, not to free() or delete, once
  // out holds a copy.
  HeapFree(GetProcessHeap(), 0, unix);
  // Wine drops a trailing separator; callers join names to folders that end with '/'.
  if (!path.empty() && (path.back() == '/' || path.back() == '\\') &&
      (out.empty() || out.back() != '/'))
    out += '/';
  return out;
}

std::string hostPathOf(const std::string& unixPath) {
  auto convert = wineExport<DosFileName>("wine_get_dos_file_name");
  if (!convert) return unixPath;
  wchar_t* dos = convert(unixPath.c_str());
  // Without a conversion the caller gets its own path back, where unixPathOf gives "" instead.
  if (!dos) return unixPath;
  std::string out = narrow(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

#else

bool underWine() { return false; }
std::string unixPathOf(const std::string& path) { return path; }
std::string hostPathOf(const std::string& unixPath) { return unixPath; }

#endif
