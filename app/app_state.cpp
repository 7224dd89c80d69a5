/*
 * Gives the launcher's shared values their one definition and their starting state; the strings
 * begin empty and are filled at start-up.
 */
#include "app/app_state.h"

#include "app/window_port.h"

std::atomic<int32_t> displayState{Checking};
std::atomic<int32_t> progressBarWidth{2};
std::atomic<float> rawSpeed{0.0f};
std::atomic<int32_t> failureReason{0};

std::string launcherDir;
std::string launchConfigPath;

std::string appLaunchName;
std::string cdnBase;
std::string reportHost;
std::string openUrl;

std::string machineId;

std::string launcherExeName;
std::string launcherBinName;

std::string displayName;
std::string shortName;
std::string editorLauncherFileName;
std::string protocolScheme;

std::string userProfile;
std::string installDir;
std::string launcherExe;
std::string protocolIcon;
std::string protocolCommand;
std::string crashHandlerExe;
std::string uninstallerExe;
std::string gameExe;
std::string editorLauncherExe;
std::string editorDir;

std::string linkUrl;

std::string codeviewTarget;
std::string codeviewArgs;

// Null while no window has registered, so code such as integrateInstallation copies the pointer
// and tests the copy before each call.
WindowPort* mainFrame = nullptr;
