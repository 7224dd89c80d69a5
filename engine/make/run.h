// One make run: the maker configuration, the version it makes, its own log and what it achieved.
// The exported functions (zephane/maker.h) drive the process's one instance.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/config.h"
#include "engine/common/log.h"
#include "zephane/maker.h"

namespace engine::make {

// The order in which packers take the files; rows, callbacks and package names keep walk order
// whatever it is.
enum class PackOrder {
  // Walk order, except that a file too large for the files left to keep the other packers busy
  // while it is packed is taken at once: the run ends with every core at work.
  kBalanced,
  kWalk,
  kLargestFirst,
};

struct MakeRun {
  zp_config config{};
  char* version = nullptr;  // the next run's version name (owned), or NULL for a time stamp
  bool logPathSet = false;
  bool allowEmpty = false;  // a release of no file is made (and marked as empty on purpose)
  std::string logPath;  // where the maker's lines go; unset: standard error
  common::Log log;
  zp_make_result result{};
  // How later makes schedule their packing, and how old (in nanoseconds) a file's modification
  // and change times must be when the maker looks at it before the pack cache records the file.
  // Tests turn these; the defaults suit any file system, coarse clocks included.
  PackOrder packOrder = PackOrder::kBalanced;
  int64_t cacheSettleNs = int64_t{3} * 1000 * 1000 * 1000;
  // Of the last make's packages: those taken from the pack cache and those packed.
  int64_t reusedFiles = 0;
  int64_t packedFiles = 0;
};

MakeRun& theMakeRun();

// The maker's log for one exported call: the file makeSetLogPath named, else standard error;
// closed when the scope ends.
class MakeLogScope {
 public:
  explicit MakeLogScope(MakeRun& run) : log_(run.log) {
    if (run.logPathSet) {
      log_.open(run.logPath, true);
    } else {
      log_.attach(stderr);
    }
  }
  ~MakeLogScope() { log_.close(nullptr); }
  MakeLogScope(const MakeLogScope&) = delete;
  MakeLogScope& operator=(const MakeLogScope&) = delete;

 private:
  common::Log& log_;
};

// Makes a release from the configuration at path (see zpMake).
void makeRelease(MakeRun& run, const char* path, zp_make_file_callback onFile,
                 zp_make_done_callback onDone, bool encrypted);

// Writes Output/update.xml for the last release made (see makeWriteManifest).
bool writeManifest(MakeRun& run, const char* configPath, const char* baseUrl);

// Writes the release folder's package list and Output/release.json, signed by each secret key
// file, for the last release made and its update.xml (see makeWriteStatement).
bool writeStatement(MakeRun& run, const char* configPath, const std::vector<std::string>& keyPaths,
                    int expiresDays);

// A new key pair: the secret key written to a new file readable by its owner only, the public
// key as base64 into *publicText. 0, or the errno of the failure (EEXIST: the file is there).
int generateKey(const char* secretPath, std::string* publicText);

}  // namespace engine::make
