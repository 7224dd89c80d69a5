/*
 * Carries out the desktop side of a finished update through the platform layer, then switches the
 * window to its ready state. onUpdateFinished calls it on the update thread, so it touches the
 * window only through the atomic display state and WindowPort. Results of the single steps are
 * mostly dropped, so one that fails does not hold up those after it.
 */
#include "app/integration.h"

#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/process.h"
#include "app/window_port.h"
#include "platform/platform.h"

void createShortcut(const std::string& target, const std::string& linkPath,
                    const std::string& workFolder) {
  platformCreateShortcut(target, linkPath, workFolder);
}

// The unnamed fourth parameter is the command line, which is ignored; the platform call takes the
// scheme first, unlike this function.
bool registerUrlProtocol(const std::string& defaultText, const std::string& program,
                         const std::string& icon, const std::string&, const std::string& protocol) {
  platformRegisterUrlScheme(protocol, defaultText, program, icon);
  return true;
}

// The values go over as name and value pairs under keyName; the version is a fixed text,
// independent of the launcher's own version.
bool registerUninstallEntry(const std::string& keyName, const std::string& displayName,
                            const std::string& displayIcon, const std::string& installLocation,
                            const std::string& installSource, const std::string& uninstallString) {
  return platformWriteUninstallRecord(keyName, {
                                                   {"DisplayIcon", displayIcon},
                                                   {"Publisher", ZP_PUBLISHER_NAME},
                                                   {"DisplayName", displayName},
                                                   {"DisplayVersion", "1.0.1"},
                                                   {"InstallLocation", installLocation},
                                                   {"InstallSource", installSource},
                                                   {"UninstallString", uninstallString},
                                               });
}

void integrateInstallation() {
  const std::string desktop = platformDesktopFolder();
  const std::string programs = platformProgramGroupFolder("Zephane");
  // The folder has to exist before the menu shortcut is written into it below.
  platformCreateFolder(programs);

  const std::string suffix = platformShortcutSuffix();
  // The desktop path gets a slash here, while the program group's path is joined directly and so
  // must already end with one.
  const std::string editorLink = desktop + "/" + displayName + suffix;
  const std::string gameLink = desktop + "/" + shortName + suffix;
  const std::string menuLink = programs + shortName + suffix;

  // The editor's shortcut is the user's once it exists (they may have edited or moved it).
  if (!platformFileReadable(editorLink)) createShortcut(editorLauncherExe, editorLink, editorDir);
  createShortcut(launcherExe, gameLink, installDir);
  createShortcut(launcherExe, menuLink, installDir);

  stopInstalledProcesses();

  const bool registered =
      registerUrlProtocol(shortName, launcherExe, protocolIcon, protocolCommand, protocolScheme);

  // The launch name is the record's key and the short name its visible title; the game's
  // executable supplies the icon, and installDir serves as both location and source.
  registerUninstallEntry(appLaunchName, shortName, gameExe, installDir, installDir, uninstallerExe);

  // The scheme's registration always counts as done, so the ready display with the confirm
  // button is the ending that runs; the direct game start is not offered.
  if (!registered) return;
  // The button's picture is set before the state changes, so a repaint that sees NewestFirst
  // already finds the confirm face.
  if (WindowPort* frame = mainFrame) frame->setConfirmFace("Resources/ptDetermine.png");
  displayState.store(NewestFirst);
  if (WindowPort* frame = mainFrame) frame->requestRepaint(true);
}
