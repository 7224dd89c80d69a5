#include "app/command_line.h"

#include "platform/platform.h"

bool answerInfoArguments(const std::vector<std::string>& arguments, const std::string& programFolder,
                         std::string* out) {
  if (arguments.empty()) return false;
  const std::string& first = arguments.front();
  if (first == "--version") {
    *out = "ZephaneLauncher " ZP_LAUNCHER_VERSION "\n";
    return true;
  }
  if (first != "--help" && first != "-h") return false;
  *out =
      "Usage: ZephaneLauncher [--help | --version | URL]\n"
      "Keeps the game installation up to date from its content server and shows the progress.\n"
      "URL: the address the desktop's URL-scheme handler passes on.\n"
      "\n"
      "Reads its launch configuration from\n"
      "  " + programFolder + "Resources/cfg.xml\n"
      "  <Launch><Pair key=\"...\" value=\"...\"/>...</Launch>; the keys, case-sensitive:\n"
      "  launchName  names the edition and the installation folder\n"
      "  cdnUrl      the content server's base address, ending with '/' (required)\n"
      "  dataUrl     the host that receives usage reports (127.0.0.1: none are sent)\n"
      "  openUrl     the page the start button opens once the update is done\n"
      "  newDown     present: downloads run on long-lived workers\n"
      "  cipherKey   the key of an enciphered release database\n"
      "\n"
      "Installs into\n"
      "  " + platformDataRoot() + "/Zephane/<launchName>/\n"
      "\n"
      "Logs to the launcher's folder, and failures also to standard error:\n"
      "  " + programFolder + "ZephaneLauncher.log  why an update failed (appended)\n"
      "  " + programFolder + "Launcher.txt         the last update's engine log\n";
  return true;
}
