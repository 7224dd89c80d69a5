// Makes the installation visible to the desktop after every update: shortcuts, the URL-scheme
// handler, the uninstall record, stale game processes stopped, and the window's ready state.
#pragma once

#include <string>

// Runs on the GUI thread inside the finish callback. Every failure is silent.
void integrateInstallation();

// The step's three operations on the desktop, each silent on failure.
// Writes one shortcut at linkPath that starts target in workFolder, replacing an existing one.
void createShortcut(const std::string& target, const std::string& linkPath,
                    const std::string& workFolder);
// Makes program the handler of the URL scheme protocol (shown as defaultText, with icon). The
// handler starts program with the activating URL as its one argument, so command (the quoted
// program and "%1") is what it stands for, not something written. Always reports success.
bool registerUrlProtocol(const std::string& defaultText, const std::string& program,
                         const std::string& icon, const std::string& command,
                         const std::string& protocol);
// Rebuilds the record of the installed product keyName from nothing. False when the record cannot
// be written (nothing is then written).
bool registerUninstallEntry(const std::string& keyName, const std::string& displayName,
                            const std::string& displayIcon, const std::string& installLocation,
                            const std::string& installSource, const std::string& uninstallString);
