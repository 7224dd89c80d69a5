// The launcher's view of running processes: by executable file name to refuse to run beside
// another launcher or the game, by full executable path to stop the installed game after an
// update.
#pragma once

#include <string>

// How many running processes (this one included) have the executable file name, ignoring
// letter case. 0 when the processes cannot be listed.
int countProcesses(const std::string& fileName);

// Ends process pid when its executable's full path equals pathA or pathB exactly (letter case
// counts). True when the process's path could be read, whether or not it matched.
bool terminateIfImagePath(int pid, const std::string& pathA, const std::string& pathB);

// Ends every running process whose executable is gameExe or crashHandlerExe.
void stopInstalledProcesses();
