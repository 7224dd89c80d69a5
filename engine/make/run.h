// One make run: the maker configuration, the version it makes, its own log and what it achieved.
// The exported functions (zephane/maker.h) drive the process's one instance.
#pragma once

#include <string>

#include "engine/common/config.h"
#include "engine/common/log.h"
#include "zephane/maker.h"

namespace engine::make {

struct MakeRun {
  zp_config config{};
  char* version = nullptr;  // the next run's version name (owned), or NULL for a time stamp
  bool logPathSet = false;
  bool allowEmpty = false;  // a release of no file is made (and marked as empty on purpose)
  std::string logPath;  // where the maker's lines go; unset: standard error
  common::Log log;
  zp_make_result result{};
};

MakeRun& theMakeRun();

// Makes a release from the configuration at path (see zpMake).
void makeRelease(MakeRun& run, const char* path, zp_make_file_callback onFile,
                 zp_make_done_callback onDone, bool encrypted);

// Writes Output/update.xml for the last release made (see makeWriteManifest).
bool writeManifest(MakeRun& run, const char* configPath, const char* baseUrl);

}  // namespace engine::make
