// The launch configuration on any file: every getter answers NULL or a text of at most 1023
// bytes, the cipher key is never NULL, and "newDown" is what zpLaunch returned.
#include <cstring>
#include <string>

#include "engine/common/launch.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch() + "launch.xml";
  FUZZ_CHECK(fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size)));
  const char* newDown = zpLaunch(path.c_str());
  FUZZ_CHECK(newDown == engine::common::launchNewDown());
  for (const char* text : {launchName(), cdnURL(), dataURL(), openURL(), newDown}) {
    FUZZ_CHECK(text == nullptr || std::strlen(text) <= 1023);
  }
  const char* key = launchCipherKey();
  FUZZ_CHECK(key != nullptr && std::strlen(key) <= 1023);
  return 0;
}
