/* The launcher's launch configuration: who the launcher is and where it goes.
 *
 * The file has the engine's configuration shape (see config.h). Keys, exact and case-sensitive:
 * "launchName", "cdnUrl" (the content base, ending with "/"), "dataUrl" (the report host),
 * "openUrl" (the page opened at the end), "newDown" (present, whatever its value: the update
 * uses its pooled main loop) and "cipherKey" (the key text of enciphered release databases;
 * absent: ZP_DEFAULT_CIPHER_KEY). The texts returned below stay the engine's and remain valid
 * until the next zpLaunch. */
#ifndef ZEPHANE_LAUNCH_H
#define ZEPHANE_LAUNCH_H

#include "zephane/export.h"

ZP_BEGIN_C

/* Loads the launch configuration at path, replacing the previous one (a missing or malformed
 * file leaves every value NULL). Returns the "newDown" text when that Pair exists, else NULL.
 * Call it before zpUpdate for the pooled main loop to be used. */
ZP_API const char* zpLaunch(const char* path);
ZP_API const char* launchName(void); /* "launchName", or NULL */
ZP_API const char* cdnURL(void);     /* "cdnUrl", or NULL */
ZP_API const char* dataURL(void);    /* "dataUrl", or NULL */
ZP_API const char* openURL(void);    /* "openUrl", or NULL */
/* "cipherKey", or ZP_DEFAULT_CIPHER_KEY when the launch configuration has none. Never NULL. */
ZP_API const char* launchCipherKey(void);

ZP_END_C

#endif
