// Why an update could not be carried out, told to the player in one line of the window's language
// and to whoever looks after the installation in the launcher's log and on standard error.
#pragma once

#include <cstdint>
#include <string>

#include "zephane/update.h"

// What the player can do about a failure decides its group, and each group has one text.
enum FailureReason : int32_t {
  NoFailure = 0,
  ConfigurationFailure = 1,  // Resources/cfg.xml missing, unreadable or without "cdnUrl"
  ConnectionFailure = 2,     // the update server could not be reached
  ServerDataFailure = 3,     // the server answered, but its manifest or release data is unusable
  WriteFailure = 4,          // the installation folder cannot be written (full, read-only, denied)
  DownloadFailure = 5,       // a package kept failing past the engine's bound
  BusyFailure = 6,           // another update (zpupdate, say) holds the installation folder
  UntrustedFailure = 7,      // a key is trusted and the release is not what its publisher signed
};

// The group of an engine failure. planStatus is updatePlanStatus(); failure is updateLastFailure()
// (its kind may be ZP_FAIL_NONE when only the plan status tells). Any failure that carries a
// system error is a write failure: the engine sets it only when a file could not be written.
FailureReason failureReasonOf(int planStatus, const zp_update_failure& failure);

// The group's short name in the log ("connection", ...).
const char* failureReasonName(FailureReason reason);
// The line the window shows: English for the editions that speak it, Chinese for the others.
std::string failureReasonText(FailureReason reason, bool english);
// The engine's facts about a failure on one line: "url=... path=... transfer=7 http=404
// error=Read-only file system", and why a signed release was refused; facts the engine did not
// record are left out.
std::string failureDetail(const zp_update_failure& failure);

// The launcher's log, launcherDir + "ZephaneLauncher.log"; lines are appended.
std::string launcherLogPath();
// Appends message (one line, without its end) with a time stamp to the launcher's log and writes
// it to standard error. Any thread; a log that cannot be opened leaves only standard error.
void logLauncherLine(const std::string& message);
