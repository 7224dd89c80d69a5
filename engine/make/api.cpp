// The maker's exported functions: each drives the process's one make run and lets nothing thrown
// inside reach its C caller.
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/barrier.h"
#include "engine/make/run.h"
#include "zephane/strings.h"

using zp::guard;
using zp::guardVoid;
using engine::make::MakeRun;
using engine::make::theMakeRun;

namespace engine::make {

MakeRun& theMakeRun() {
  // Built on the first call and kept for the life of the process, so settings made through the
  // functions below carry over to the next zpMake.
  static MakeRun run;
  return run;
}

}  // namespace engine::make

zp_config* engine::common::makeSlot() { return &theMakeRun().config; }

ZP_API void zpMake(const char* path, zp_make_file_callback onFile, zp_make_done_callback onDone,
                   bool encrypted) {
  MakeRun& run = theMakeRun();
  // The second function is the cleanup for a run that threw. It logs before closing the log, and
  // frees the version so that the next run does not inherit this one's name. It does not call
  // onDone; the host learns of the failure from makeLastResult.
  guardVoid([&] { engine::make::makeRelease(run, path, onFile, onDone, encrypted); },
            [] {
              MakeRun& failed = theMakeRun();
              failed.log.line("make: out of memory; the release is incomplete\n");
              failed.log.close(nullptr);
              failed.result.status = ZP_MAKE_NO_MEMORY;
              engine::common::releaseConfig(&failed.config);
              zp_strfree(&failed.version);
            });
}

// NULL again once a run has finished or been refused, since makeRelease frees the name; the result
// keeps its own copy.
ZP_API const char* makeVersion(void) { return theMakeRun().version; }

ZP_API const char* makeSetVersion(const char* name) {
  MakeRun& run = theMakeRun();
  // Copied before the old name is released: a host may hand back what makeVersion() returned.
  char* copy = name != nullptr ? zp_strcpy(name) : nullptr;
  std::free(run.version);
  // With NULL here, the next makeRelease makes up a name from the date and time.
  run.version = copy;
  return run.version;
}

ZP_API void makeLastResult(zp_make_result* result) {
  if (result != nullptr) *result = theMakeRun().result;
}

// Stays set for later runs, as makeRelease reads it without resetting it.
ZP_API void makeSetAllowEmpty(bool allow) { theMakeRun().allowEmpty = allow; }

ZP_API void makeSetLogPath(const char* path) {
  guardVoid([&] {
    MakeRun& run = theMakeRun();
    run.logPathSet = path != nullptr;
    run.logPath = path != nullptr ? path : "";
  });
}

ZP_API bool makeWriteManifest(const char* config_path, const char* base_url) {
  return guard(false,
               [&] { return engine::make::writeManifest(theMakeRun(), config_path, base_url); });
}

ZP_API int makeGenerateKey(const char* secret_path, char* public_key) {
  if (secret_path == nullptr || *secret_path == '\0' || public_key == nullptr) return EINVAL;
  return guard(ENOMEM, [&] {
    std::string text;
    int error = engine::make::generateKey(secret_path, &text);
    // The caller's buffer must hold ZP_PUBLIC_KEY_TEXT bytes, terminator included; it is left
    // untouched on an error.
    if (error == 0) std::snprintf(public_key, ZP_PUBLIC_KEY_TEXT, "%s", text.c_str());
    return error;
  });
}

ZP_API bool makeWriteStatement(const char* config_path, const char* const* secret_key_paths,
                               int key_count, int expires_days) {
  return guard(false, [&] {
    std::vector<std::string> paths;
    for (int i = 0; i < key_count && secret_key_paths != nullptr; ++i) {
      // NULL entries are skipped, so fewer paths than key_count may be passed on.
      if (secret_key_paths[i] != nullptr) paths.emplace_back(secret_key_paths[i]);
    }
    // Zero or negative days mean 30: -5 gives 30, while 7 stays 7.
    return engine::make::writeStatement(theMakeRun(), config_path, paths,
                                        expires_days > 0 ? expires_days : 30);
  });
}
