// The update manifest on any file: whatever it asks for, the run it sets up stays within its
// bounds (1 to 64 downloads at once, a waiting list of the running count to a million, time-outs
// not negative) and every text taken from it is at most 1023 bytes.
#include <string>

#include "engine/update/run.h"
#include "tests/fuzz/fuzz_support.h"

using namespace engine::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = fuzz::scratch() + "root/";
  const std::string path = fuzz::scratch() + "update.xml";
  FUZZ_CHECK(fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size)));

  static UpdateRun* run = new UpdateRun;  // one run, loaded again for each input
  run->settings.loop = ZP_LOOP_PER_TASK;
  loadManifest(*run, path.c_str(), root.c_str());
  FUZZ_CHECK(run->runLimit >= 1 && run->runLimit <= 64);
  FUZZ_CHECK(run->waitLimit >= run->runLimit && run->waitLimit <= 1000000);
  FUZZ_CHECK(run->connectTimeout >= 0 && run->downloadTimeout >= 0);
  FUZZ_CHECK(run->release.size() <= 1023 && run->cdnBase.size() <= 1023);
  FUZZ_CHECK(run->waitQueue && run->runQueue && run->retryQueue && run->spareQueue);
  for (const char* key : {"Remote", "Local", "Require", "publishVersion", "cdnURL"}) {
    const char* value = manifestValue(*run, key);
    FUZZ_CHECK(value == nullptr || std::string(value).size() <= 1023);
  }
  releaseRunQueues(*run);
  releaseManifest(*run);
  return 0;
}
