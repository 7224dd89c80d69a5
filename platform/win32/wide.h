// Texts cross the Windows boundary as UTF-16 and live inside as UTF-8, and paths inside use '/'.
// Every call into a wide Windows function converts here, so that a name in any script reaches
// the system unchanged whatever the code page.
#pragma once

#include <string>

namespace platform::win32 {

// UTF-8 to UTF-16; invalid UTF-8 gives an empty text (no call with a damaged name goes out).
std::wstring widen(const std::string& text);
// UTF-16 to UTF-8; unpaired surrogates give an empty text.
std::string narrow(const std::wstring& text);
std::string narrow(const wchar_t* text);

// A path for the system: UTF-16 with every '/' turned into '\'. Paths that would pass
// MAX_PATH (260) get the "\\?\" prefix when they are absolute drive paths, which lifts the
// limit for the wide file functions.
std::wstring systemPath(const std::string& path);
// A path from the system: UTF-8 with '\' turned into '/'.
std::string innerPath(const std::wstring& path);

}  // namespace platform::win32
