// The toolkit's application object: the entry point builds the launcher's start-up around the
// window and hands over to the event loop.
#include <wx/wx.h>

#include <string>
#include <vector>

#include "app/startup.h"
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
};

}  // namespace

wxIMPLEMENT_APP(LauncherApp);
