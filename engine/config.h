// The engine's side of its configuration files and log: the three slots, the reader and the
// values the manifest loader sets. The exported interface is in zephane/config.h.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "zephane/config.h"

// The process-wide slots. launchConfig is loaded by zpLaunch and stays for the process's life;
// manifestConfig by the update (or openConfig with ZP_CONFIG_UPDATE); makeConfig by zpMake (or
// openConfig with ZP_CONFIG_MAKE).
extern zp_config launchConfig;
extern zp_config manifestConfig;
extern zp_config makeConfig;

// Loads path into slot, replacing what the slot held. A missing or malformed file gives empty
// lists and an empty document; nothing is reported. Runs the XML loader, so only one thread at a
// time may load a configuration.
void loadConfigFile(zp_config* slot, const char* path);
// The loader's visitor: appends a Pair or Filter record for the selected element to the slot
// being loaded; other elements are skipped.
void readConfigElement(zp_xml_node* element);

// Version values of the loaded manifest: the texts are not copied, they stay manifestConfig's,
// and reloading or closing manifestConfig clears them (the type stays).
void setVersionValues(int type, const char* name, const char* shortcut);
// The update speed value back to 0; the manifest loader calls it.
void resetUpdateSpeed();

// The engine log "Launcher.txt" of an update. Messages written while no log is open are dropped.
// Opening and closing are serialized with logLine, so a download thread never writes into a
// closed file.
bool openEngineLog(const char* path);           // mode "w"; false when it cannot be created
void closeEngineLog(const char* lastMessage);   // writes lastMessage (may be NULL) and closes
bool engineLogOpen();                           // whether a log is open
// writeLog to the engine log when one is open; returns what writeLog returns (0 when none).
int logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vwriteLog(FILE* file, const char* format, va_list args);
