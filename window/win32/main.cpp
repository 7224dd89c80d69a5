// The launcher's entry point on Windows: --help and --version are answered without a window;
// otherwise the start-up is built around the frame and the message loop runs until the window
// closes. Arguments arrive as UTF-16 and go on as UTF-8.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/startup.h"
#include "platform/platform.h"
#include "platform/win32/wide.h"
#include "window/events.h"
#include "window/win32/frame.h"
#include "window/win32/picture.h"

namespace {

// The arguments after the program's name.
std::vector<std::string> commandLineArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(platform::win32::narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

// A window program has no console of its own: the answer goes to the standard output it was
// given (a pipe or a file), else to the console of the program that started it, if any.
void writeStandardOutput(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
  }
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(out, &mode)) {
    // A console shows UTF-16 whatever its code page.
    const std::wstring wide = platform::win32::widen(text);
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  std::vector<std::string> arguments = commandLineArguments();
  std::string answer;
  if (answerInfoArguments(arguments, platformExecutableFolder(), &answer)) {
    writeStandardOutput(answer);
    return 0;
  }

  GdiplusSession gdiplus;
  ZephaneFrame* frame = nullptr;
  int status = 0;
  {
    MyApp app(
        [&frame, instance]() -> WindowPort* {
          frame = new ZephaneFrame(instance);
          return frame->created() ? frame->port() : nullptr;
        },
        std::move(arguments));
    // Refused (another launcher or the game is running, or no window): the window was never
    // shown and goes without running the message loop, with the toolkit build's error status.
    if (!gdiplus.ok() || !app.OnInit()) status = -1;
  }
  if (status == 0) {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    stopUpdateBeforeExit();
  }
  delete frame;
  return status;
}
