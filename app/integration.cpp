#include "app/integration.h"

#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/process.h"
#include "app/window_port.h"
#include "platform/platform.h"

void integrateInstallation() {
  const std::string desktop = platformDesktopFolder();
  const std::string programs = platformProgramGroupFolder("Zephane");
  platformCreateFolder(programs);

  const std::string suffix = platformShortcutSuffix();
  const std::string editorLink = desktop + "/" + displayName + suffix;
  const std::string gameLink = desktop + "/" + shortName + suffix;
  const std::string menuLink = programs + shortName + suffix;

  // The editor's shortcut is the user's once it exists (they may have edited or moved it).
  if (!platformFileReadable(editorLink)) platformCreateShortcut(editorLauncherExe, editorLink, editorDir);
  platformCreateShortcut(launcherExe, gameLink, installDir);
  platformCreateShortcut(launcherExe, menuLink, installDir);

  stopInstalledProcesses();

  platformRegisterUrlScheme(protocolScheme, shortName, launcherExe, protocolIcon);

  platformWriteUninstallRecord(appLaunchName, {
                                                  {"DisplayIcon", gameExe},
                                                  {"Publisher", ZP_PUBLISHER_NAME},
                                                  {"DisplayName", shortName},
                                                  {"DisplayVersion", "1.0.1"},
                                                  {"InstallLocation", installDir},
                                                  {"InstallSource", installDir},
                                                  {"UninstallString", uninstallerExe},
                                              });

  // The scheme's registration always counts as done, so the ready display with the confirm
  // button is the ending that runs.
  if (WindowPort* frame = mainFrame) frame->setConfirmFace("Resources/ptDetermine.png");
  displayState.store(NewestFirst);
  if (WindowPort* frame = mainFrame) frame->requestRepaint(true);
}
