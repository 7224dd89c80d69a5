// For Windows tests whose child process must show a window: a visible top-level window of the
// given class, its messages served until the lifetime is over, then the process ends. A child
// on a machine without a display to show the window on ends at once with noWindowCode.
#pragma once

#ifdef _WIN32
#include <windows.h>

[[noreturn]] inline void runChildWindow(const wchar_t* className, WNDPROC procedure,
                                        UINT lifetimeMs, UINT noWindowCode, UINT outlivedCode) {
  WNDCLASSW type{};
  type.lpfnWndProc = procedure;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = className;
  HWND window =
      RegisterClassW(&type)
          ? CreateWindowExW(0, type.lpszClassName, L"child", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                            100, 100, nullptr, nullptr, type.hInstance, nullptr)
          : nullptr;
  if (!window) ExitProcess(noWindowCode);
  SetTimer(nullptr, 0, lifetimeMs, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != WM_TIMER)
    DispatchMessageW(&message);
  ExitProcess(outlivedCode);
}
#endif
