// The opener stands alone so that a test build of the launcher can link platform/fake/opener.cpp
// in its place.
#include "platform/platform.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/win32/wide.h"

using platform::win32::systemPath;
using platform::win32::widen;

namespace {

// "C:/..." or "//server/...": a file, which the shell wants spelled with '\'. Anything else is
// a URL and goes as it is ("https://host/a/b" keeps its slashes; a scheme has more than one
// letter, so it is never taken for a drive).
bool isFilePath(const std::string& target) {
  const bool drive =
      target.size() >= 3 &&
      ((target[0] >= 'A' && target[0] <= 'Z') || (target[0] >= 'a' && target[0] <= 'z')) &&
      target[1] == ':' && (target[2] == '/' || target[2] == '\\');
  return drive || target.rfind("//", 0) == 0 || target.rfind("\\\\", 0) == 0;
}

}  // namespace

bool platformOpenWithDefault(const std::string& target) {
  const std::wstring wide = isFilePath(target) ? systemPath(target) : widen(target);
  if (wide.empty()) return false;
  // Handlers may be shell extensions living in component objects; they need the component
  // system on this thread. A thread that already has it in the other model keeps it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // The verb "open" of the target's own handler: no command line is built, so nothing in the
  // target can become a second command. The call returns once the handler has been started.
  HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  return reinterpret_cast<INT_PTR>(result) > 32;
}
