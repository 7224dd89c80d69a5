#include "platform/platform.h"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/wide.h"

using platform::win32::systemPath;
using platform::win32::widen;

namespace {

// The component system for the calling thread, for as long as the object lives. A thread that
// already has it in the other model keeps it, and shell links work in either.
class ComScope {
 public:
  ComScope()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// Text for the system; false when text is damaged UTF-8 (nothing is written from it then).
bool systemText(const std::string& text, std::wstring* out) {
  *out = widen(text);
  return text.empty() || !out->empty();
}

// A path as the shell and the user see it: '\' between its parts, no long-path prefix.
bool shellPath(const std::string& path, std::wstring* out) {
  if (!systemText(path, out)) return false;
  std::replace(out->begin(), out->end(), L'/', L'\\');
  return true;
}

// A value that begins as an absolute path ("C:/...", "//server/...") is a path, shown with '\';
// any other text is kept as it is.
bool displayValue(const std::string& text, std::wstring* out) {
  const bool drive = text.size() >= 3 && text[1] == ':' && text[2] == '/' &&
                     ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  return drive || text.rfind("//", 0) == 0 ? shellPath(text, out) : systemText(text, out);
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool createKey(HKEY parent, const std::wstring& name, Key* key) {
  return RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key->h,
                         nullptr) == ERROR_SUCCESS;
}

// A string value; its size counts the terminating NUL, which readers of the registry expect.
bool setText(HKEY key, const wchar_t* name, const std::wstring& value) {
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        bytes) == ERROR_SUCCESS;
}

// A URL scheme as the standard spells it: a letter, then letters, digits, '+', '-' and '.'.
// Nothing else can reach the key path (no '\' to climb into another key).
bool validScheme(const std::string& scheme) {
  if (scheme.empty() || scheme.size() > 255) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(scheme[0])) return false;
  for (char c : scheme)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

}  // namespace

bool platformCreateShortcut(const std::string& target, const std::string& linkPath,
                            const std::string& workFolder) {
  std::wstring wideTarget, wideFolder;
  const std::wstring link = systemPath(linkPath);
  if (link.empty() || !shellPath(target, &wideTarget) || !shellPath(workFolder, &wideFolder))
    return false;
  const std::string folder = folderOf(linkPath);
  if (!folder.empty() && !platformCreateFolder(folder)) return false;

  ComScope com;
  if (!com.usable()) return false;
  Released<IShellLinkW> shortcut;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&shortcut.p))))
    return false;
  if (FAILED(shortcut.p->SetPath(wideTarget.c_str())) ||
      FAILED(shortcut.p->SetWorkingDirectory(wideFolder.c_str())))
    return false;
  Released<IPersistFile> file;
  if (FAILED(shortcut.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p))))
    return false;
  // Saved whole under a name of its own, then moved over the old one: a failed save leaves the
  // old shortcut, and the desktop never shows half a file.
  const std::wstring temp = link + L".tmp" + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(temp.c_str());
  if (FAILED(file.p->Save(temp.c_str(), FALSE))) {
    DeleteFileW(temp.c_str());
    return false;
  }
  if (!MoveFileExW(temp.c_str(), link.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

bool platformRegisterUrlScheme(const std::string& scheme, const std::string& name,
                               const std::string& program, const std::string& icon) {
  std::wstring wideName, wideProgram, wideIcon;
  if (!validScheme(scheme) || !systemText(name, &wideName) || !shellPath(program, &wideProgram) ||
      !shellPath(icon, &wideIcon))
    return false;
  // The program is quoted in the command: a quote inside it would end the quoting and turn the
  // rest into arguments. No Windows path holds one.
  if (program.empty() || program.find('"') != std::string::npos) return false;
  const std::wstring command = L"\"" + wideProgram + L"\" \"%1\"";

  // The user's own classes need no administrator and override the machine's. Existing keys
  // are opened and their values set; values of others (another verb, say) stay.
  const std::wstring base = L"Software\\Classes\\" + widen(scheme);
  Key schemeKey, iconKey, commandKey;
  bool ok = createKey(HKEY_CURRENT_USER, base, &schemeKey) &&
            setText(schemeKey.h, nullptr, wideName) &&
            setText(schemeKey.h, L"URL Protocol", wideProgram);
  ok = createKey(HKEY_CURRENT_USER, base + L"\\DefaultIcon", &iconKey) &&
       setText(iconKey.h, nullptr, wideIcon) && ok;
  ok = createKey(HKEY_CURRENT_USER, base + L"\\shell\\open\\command", &commandKey) &&
       setText(commandKey.h, nullptr, command) && ok;
  // The shell caches associations; tell it they changed.
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  return ok;
}

bool platformWriteUninstallRecord(const std::string& key,
                                  const std::vector<std::pair<std::string, std::string>>& values) {
  // The key names one record: it must not reach another key, nor be the records' key itself.
  std::wstring wideKey;
  if (key.empty() || key.size() > 255 || key == "." || key == ".." ||
      key.find_first_of("\\/") != std::string::npos || !systemText(key, &wideKey))
    return false;
  for (wchar_t c : wideKey)
    if (c < 0x20) return false;
  // Every text is converted before anything is touched, so a damaged one writes nothing.
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : values) {
    std::wstring wideName, wideValue;
    if (name.empty() || !systemText(name, &wideName) || !displayValue(value, &wideValue))
      return false;
    wide.emplace_back(std::move(wideName), std::move(wideValue));
  }

  // The user's own list of installed programs: no administrator is needed.
  Key records;
  if (!createKey(HKEY_CURRENT_USER, kUninstallKey, &records)) return false;
  // From nothing: every value and sub-key an earlier run, the user or another program left goes.
  const LSTATUS deleted = RegDeleteTreeW(records.h, wideKey.c_str());
  if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return false;
  bool ok = false;
  {
    Key record;
    if (createKey(records.h, wideKey, &record)) {
      ok = true;
      for (const auto& [name, value] : wide) ok = ok && setText(record.h, name.c_str(), value);
    }
  }
  if (!ok) RegDeleteTreeW(records.h, wideKey.c_str());  // no half record
  return ok;
}
