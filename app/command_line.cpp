/*
 * Answers the version and help arguments by building text; printing it and ending the program are
 * left to the caller.
 */
#include "app/command_line.h"

#include "app/resources.h"
#include "platform/platform.h"

bool answerInfoArguments(const std::vector<std::string>& arguments,
                         const std::string& programFolder, std::string* out) {
  if (arguments.empty()) return false;
  const std::string& first = arguments.front();
  // The version macro must be a string literal, since the compiler joins it to its neighbours:
  // "0.0.0" gives "ZephaneLauncher 0.0.0".
  if (first == "--version") {
    *out = "ZephaneLauncher " ZP_LAUNCHER_VERSION "\n";
    return true;
  }
  // Only the first argument counts; a URL there leaves *out untouched and returns false.
  if (first != "--help" && first != "-h") return false;
  const LauncherFolders folders = launcherFolders(programFolder);
  std::string& o = *out;
  // Assigning here drops whatever *out held before; the lines after it append.
  o = "Usage: ZephaneLauncher [--help | --version | URL]\n";
  o += "Keeps the game installation up to date from its content server and shows the progress.\n";
  o += "URL: the address the desktop's URL-scheme handler passes on.\n\n";
  o += "Reads its launch configuration from\n";
  o += "  " + folders.resources + "Resources/cfg.xml\n";
  o += "  <Launch><Pair key=\"...\" value=\"...\"/>...</Launch>; the keys, case-sensitive:\n";
  o += "  launchName  names the edition and the installation folder\n";
  o += "  cdnUrl      the content server's base address, ending with '/' (required)\n";
  o += "  dataUrl     the host that receives usage reports (127.0.0.1: none are sent)\n";
  o += "  openUrl     the page the start button opens once the update is done\n";
  o += "  newDown     present: downloads run on long-lived workers\n";
  o += "  cipherKey   the key of an enciphered release database\n\n";
  o += "Installs into\n";
  // The launch name stays a placeholder because the configuration is not read here; the slash
  // before "Zephane" is added because the data root is used without one.
  o += "  " + platformDataRoot() + "/Zephane/<launchName>/\n\n";
  o += "Logs here, and failures also to standard error:\n";
  o += "  " + folders.writable + "ZephaneLauncher.log  why an update failed (appended)\n";
  o += "  " + folders.writable + "Launcher.txt         the last update's engine log\n";
  return true;
}
