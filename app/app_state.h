// The launcher's process-wide values. Start-up writes them once, on the GUI thread, before any
// other thread exists; afterwards they are only read, so they need no lock. The display values
// are shared with the engine's threads and are atomic.
//
// Every text is UTF-8. Paths use '/'; folders keep their trailing '/'.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// What the window shows. A plain 32-bit value shared by the window and the application.
enum DisplayState : int32_t {
  Checking = 1,      // logo and the checking label
  Downloading = 2,   // progress bar, percent, speed
  LinkFailed = 3,    // no connection; OK button
  UpdateFailed = 4,  // update failed; OK button
  NewestFirst = 5,   // finished; confirm button
};

// Starts at Checking. Written by start-up (offline), the installation step and the window.
extern std::atomic<int32_t> displayState;
// Width in pixels of the progress fill; starts at 2, 552 is a full bar.
extern std::atomic<int32_t> progressBarWidth;
constexpr int32_t kFullProgressBar = 552;
// The download speed in MiB/s: the engine's arrival rate of the last few seconds, sampled by
// the update thread while the main loop runs; the window smooths it for the figure it draws.
extern std::atomic<float> rawSpeed;
// The FailureReason (app/failure.h) that UpdateFailed shows; written before the state is.
extern std::atomic<int32_t> failureReason;

// The launcher's own writable folder, with its trailing '/': "pf.txt" and the engine log
// "Launcher.txt" lie there. Set by the window's constructor from launcherFolders()
// (app/resources.h): the executable's folder, or the user's data root for an installed launcher.
extern std::string launcherDir;
// The launch configuration the window's constructor loaded: the folder that holds Resources/ +
// "Resources/cfg.xml". Failures name it, and the retry button loads it again.
extern std::string launchConfigPath;

// From the launch configuration; empty where the key is absent.
extern std::string appLaunchName;  // selects the edition, names the installation folder
extern std::string cdnBase;        // prefix of the update manifest's URL, passed on unchanged;
                                   // read again by the retry button while no update runs
extern std::string reportHost;     // bare host name that receives usage reports
extern std::string openUrl;        // page the confirm button opens

extern std::string machineId;  // adapter addresses, "0A1B-2C3D-4E5F" per adapter, no separator

extern std::string launcherExeName;  // launch name + executable suffix
extern std::string launcherBinName;  // launch name + ".bin"

// The edition's names (see edition.h), computed once from the launch name.
extern std::string displayName;
extern std::string shortName;
extern std::string editorLauncherFileName;
extern std::string protocolScheme;

extern std::string userProfile;        // the user's home folder; empty when unknown
extern std::string installDir;         // application-data root + "/Zephane/" + launch name + "/"
extern std::string launcherExe;        // installDir + launcherExeName
extern std::string protocolIcon;       // the launcher's icon for the URL-scheme handler: its
                                       // picture file, or on Windows "<launcherExe>,0"
extern std::string protocolCommand;    // "\"<launcherExe>\" \"%1\""
extern std::string crashHandlerExe;    // installDir + "UnityCrashHandler64" + suffix
extern std::string uninstallerExe;     // installDir + "Uninstall" + suffix
extern std::string gameExe;            // installDir + short name + suffix
extern std::string editorLauncherExe;  // installDir + "StudioLauncher/" + editor name + suffix
extern std::string editorDir;          // installDir + "StudioLauncher"

// The page the confirm button opens (the open URL).
extern std::string linkUrl;

// Set from the command-line argument that the URL-scheme handler passes; read by nothing in
// this build (the direct game start is not offered).
extern std::string codeviewTarget;
extern std::string codeviewArgs;

// Publisher shown in the uninstall record; a setting of the build.
#ifndef ZP_PUBLISHER_NAME
#define ZP_PUBLISHER_NAME "Zephane Studio"
#endif
