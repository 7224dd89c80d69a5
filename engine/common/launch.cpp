/*
 * Keeps the launch configuration for the whole process and hands out its values. zpLaunch loads
 * the file into one static LaunchValues and looks each text up once; the getters then return those
 * stored pointers without searching. Before the first zpLaunch the texts are null and the stall
 * time is 0.
 */
#include "engine/common/launch.h"

#include "runtime/barrier.h"
#include "engine/common/config.h"

namespace engine::common {
namespace {

// The launch configuration is the process's own: loaded by zpLaunch, kept until the next one.
// The texts below are its Pair records' and stay valid as long.
struct LaunchValues {
  zp_config config{};
  const char* name = nullptr;
  const char* cdn = nullptr;
  const char* data = nullptr;
  const char* open = nullptr;
  const char* newDown = nullptr;
  const char* cipherKey = nullptr;
  const char* trustedKeys = nullptr;
  int stallTimeOut = 0;
};

// Built on first use, so a getter called before zpLaunch finds the default values.
LaunchValues& launch() {
  static LaunchValues values;
  return values;
}

}  // namespace

const char* launchNewDown() { return launch().newDown; }
int launchStallTimeOut() { return launch().stallTimeOut; }
const char* launchTrustedKeys() { return launch().trustedKeys; }

}  // namespace engine::common

using namespace engine::common;
using zp::guard;
using zp::guardVoid;

ZP_API const char* zpLaunch(const char* path) {
  return guard<const char*>(nullptr, [&] {
    LaunchValues& l = launch();
    // Loading frees the previous records, so every pointer stored below is stale from here on and
    // has to be looked up again. A field added to LaunchValues needs its own line here; a key
    // missing from the new file turns its text into NULL.
    loadConfigFile(&l.config, path);
    l.name = configValue(&l.config, "launchName");
    l.cdn = configValue(&l.config, "cdnUrl");
    l.data = configValue(&l.config, "dataUrl");
    l.open = configValue(&l.config, "openUrl");
    l.newDown = configValue(&l.config, "newDown");
    l.cipherKey = configValue(&l.config, "cipherKey");
    l.trustedKeys = configValue(&l.config, "trustedKeys");
    l.stallTimeOut = configNumber(&l.config, "stallTimeOut");
    return l.newDown;
  });
}

ZP_API const char* launchName(void) { return launch().name; }
ZP_API const char* cdnURL(void) { return launch().cdn; }
ZP_API const char* dataURL(void) { return launch().data; }
ZP_API const char* openURL(void) { return launch().open; }

ZP_API const char* launchCipherKey(void) {
  // Only a missing Pair brings in the default; a Pair with an empty value is returned as it is.
  return launch().cipherKey != nullptr ? launch().cipherKey : ZP_DEFAULT_CIPHER_KEY;
}
