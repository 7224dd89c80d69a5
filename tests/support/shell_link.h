// A shortcut as the shell reads it back, for the tests of what writes them: the target it starts
// (from the link's item list, which is what the shell starts: the plain path field of some
// shells keeps only the characters of the ANSI code page) and its working folder, as the system
// spells them. Windows only; elsewhere readShellLink answers "not read".
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "platform/win32/wide.h"
#endif

struct ShellLink {
  bool ok = false;
  std::string target, workFolder;
};

#ifdef _WIN32
inline ShellLink readShellLink(const std::string& linkPath) {
  ShellLink read;
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(platform::win32::systemPath(linkPath).c_str(), STGM_READ))) {
    wchar_t target[MAX_PATH] = {}, folder[MAX_PATH] = {};
    PIDLIST_ABSOLUTE items = nullptr;
    read.ok = SUCCEEDED(link->GetIDList(&items)) && items && SHGetPathFromIDListW(items, target) &&
              SUCCEEDED(link->GetWorkingDirectory(folder, MAX_PATH));
    CoTaskMemFree(items);
    read.target = platform::win32::narrow(target);
    read.workFolder = platform::win32::narrow(folder);
  }
  if (file) file->Release();
  if (link) link->Release();
  if (SUCCEEDED(com)) CoUninitialize();
  return read;
}
#else
inline ShellLink readShellLink(const std::string&) { return {}; }
#endif
