/*
 * Loads the launch configuration and keeps pointers to six of its values for the accessors below.
 * The pointers are NULL until zpLaunch has run; the cipher key alone then falls back to a default.
 * They are not copies: each zpLaunch replaces the configuration before it reassigns them, so a
 * text obtained earlier must not be used afterwards.
 */
#include "engine/launch.h"

#include "engine/config.h"

namespace {

// Texts owned by launchConfig's Pair records, which stay loaded until the next zpLaunch.
const char* launchNameText = nullptr;
const char* cdnText = nullptr;
const char* dataText = nullptr;
const char* openText = nullptr;
const char* newDownText = nullptr;
const char* cipherKeyText = nullptr;

}  // namespace

ZP_API const char* zpLaunch(const char* path) {
  loadConfigFile(&launchConfig, path);
  launchNameText = configValue(&launchConfig, "launchName");
  cdnText = configValue(&launchConfig, "cdnUrl");
  dataText = configValue(&launchConfig, "dataUrl");
  openText = configValue(&launchConfig, "openUrl");
  newDownText = configValue(&launchConfig, "newDown");
  cipherKeyText = configValue(&launchConfig, "cipherKey");
  return newDownText;
}

ZP_API const char* launchName(void) { return launchNameText; }
ZP_API const char* cdnURL(void) { return cdnText; }
ZP_API const char* dataURL(void) { return dataText; }
ZP_API const char* openURL(void) { return openText; }

ZP_API const char* launchCipherKey(void) {
  return cipherKeyText != nullptr ? cipherKeyText : ZP_DEFAULT_CIPHER_KEY;
}

const char* launchNewDown() { return newDownText; }
