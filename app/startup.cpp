#include "app/startup.h"

#include <cstdio>

#include "app/app_state.h"
#include "app/edition.h"
#include "app/failure.h"
#include "app/kickoff.h"
#include "app/process.h"
#include "app/report.h"
#include "platform/platform.h"
#include "zephane/launch.h"

StartupHooks startupHooks = {platformIsOnline};

namespace {

std::string orEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

std::string buildMachineId(bool enumerated, const std::vector<PlatformAdapter>& adapters) {
  if (!enumerated) return {};
  std::string id;
  // Outlives each adapter on purpose: a failed query repeats the last good address.
  char formatted[32] = "";
  for (const PlatformAdapter& a : adapters) {
    if (a.ok)
      snprintf(formatted, sizeof formatted, "%02X%02X-%02X%02X-%02X%02X", a.address[0],
               a.address[1], a.address[2], a.address[3], a.address[4], a.address[5]);
    id += formatted;
  }
  return id;
}

std::string computeMachineId() {
  std::vector<PlatformAdapter> adapters;
  bool enumerated = platformAdapterAddresses(&adapters);
  return buildMachineId(enumerated, adapters);
}

void splitText(const std::string& text, const std::string& separator, std::vector<std::string>& out) {
  if (text.empty()) return;
  if (separator.empty()) {
    out.push_back(text);
    return;
  }
  size_t start = 0;
  for (;;) {
    size_t found = text.find(separator, start);
    if (found == std::string::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

void handleLaunchArgument(const std::string& argument) {
  codeviewTarget = gameExe;
  std::vector<std::string> pieces;
  splitText(argument, "///", pieces);
  if (pieces.empty()) return;
  std::vector<std::string> items;
  splitText(pieces.back(), ",", items);
  for (const std::string& item : items) codeviewArgs += item + "_/codeview";
}

void buildPaths() {
  const std::string suffix = platformExecutableSuffix();
  installDir = platformDataRoot() + "/Zephane/" + appLaunchName + "/";
  launcherExe = installDir + launcherExeName;
  // The desktop shows the launcher's own icon. A Linux desktop reads the picture that ships beside
  // it. Windows shows only .ico files and the icons inside programs, named "<program>,<index>"
  // with the index counting the program's icon groups from 0: the launcher's "sample" is its
  // first and only one, so ",0"; ",1" would name a second one it lacks and get a blank icon.
  // Windows programs are the ones named with ".exe".
  protocolIcon = suffix == ".exe" ? launcherExe + ",0" : installDir + "Resources/sample.png";
  protocolCommand = "\"" + installDir + launcherExeName + "\" \"%1\"";
  crashHandlerExe = installDir + "UnityCrashHandler64" + suffix;
  uninstallerExe = installDir + "Uninstall" + suffix;
  gameExe = installDir + shortName + suffix;
  editorLauncherExe = installDir + "StudioLauncher/" + editorLauncherFileName + suffix;
  editorDir = installDir + "StudioLauncher";
}

MyApp::MyApp(std::function<WindowPort*()> createWindow, std::vector<std::string> arguments)
    : createWindow_(std::move(createWindow)), arguments_(std::move(arguments)) {}

bool MyApp::OnInit() {
  // 1. The window; its constructor makes the launcher's folder current and loads the launch
  //    configuration.
  mainFrame = createWindow_ ? createWindow_() : nullptr;
  if (!mainFrame) return false;

  // 2-4.
  appLaunchName = orEmpty(launchName());
  cdnBase = orEmpty(cdnURL());
  reportHost = orEmpty(dataURL());
  openUrl = orEmpty(openURL());
  machineId = computeMachineId();
  const std::string suffix = platformExecutableSuffix();
  launcherExeName = appLaunchName + suffix;
  launcherBinName = appLaunchName + ".bin";

  // 5. This process counts itself, so one other copy is enough to refuse, silently.
  if (countProcesses(launcherExeName) > 1) return false;
  if (countProcesses(launcherBinName) > 1) return false;

  // 6-7.
  storeExitReport("");
  displayName = editionDisplayName(appLaunchName);
  shortName = editionShortName(appLaunchName);

  // 8. The game holds files the update may replace.
  if (countProcesses(shortName + suffix) >= 1) {
    if (appLaunchName == "ZephaneLauncher Global")
      mainFrame->showRefusal("Hint", "Please close the zephane first to ensure correct update!");
    else
      mainFrame->showRefusal("提示", "为了正确的更新，请先关闭泽菲恩！");
    return false;
  }

  // 9-12.
  editorLauncherFileName = editorLauncherName(appLaunchName);
  protocolScheme = protocolName(appLaunchName);
  userProfile = platformUserProfile();
  sendUsageReport("ZpOpenPlayLaunch", "");
  buildPaths();

  // 13-15.
  mainFrame->showWindow();
  linkUrl = openUrl;
  if (!arguments_.empty()) handleLaunchArgument(arguments_.front());

  // 16. A launch configuration without a content server can only fail: say so at once, where
  //     the player and whoever looks after the installation can see it. Offline, the update
  //     waits for the connection.
  const std::string problem = launchConfigurationProblem(launchConfigPath);
  if (!problem.empty())
    reportUpdateFailure(ConfigurationFailure, problem);
  else if (startupHooks.isOnline())
    startUpdate();
  else
    waitForConnection();
  return true;
}
