// The toolkit's application object: the entry point answers --help and --version without a
// display, builds the launcher's start-up around the window and hands over to the event loop.
#include <wx/wx.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/startup.h"
#include "platform/platform.h"
#include "window/frame.h"

namespace {

class LauncherApp : public wxApp {
 public:
  bool OnInit() override {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i].ToStdString(wxConvUTF8));
    ZephaneFrame* frame = nullptr;
    MyApp app(
        [&frame]() -> WindowPort* {
          frame = new ZephaneFrame();
          return frame->port();
        },
        std::move(arguments));
    if (app.OnInit()) return true;
    // Refused: the window was never shown and goes without running the event loop.
    if (frame) frame->Destroy();
    return false;
  }

  int OnExit() override {
    stopUpdateBeforeExit();
    return wxApp::OnExit();
  }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(LauncherApp);

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string answer;
  if (answerInfoArguments(arguments, platformExecutableFolder(), &answer)) {
    fputs(answer.c_str(), stdout);
    return 0;
  }
  return wxEntry(argc, argv);
}
