// The launch configuration's values the engine reads itself; the exported getters are in
// zephane/launch.h.
#pragma once

#include "zephane/launch.h"

namespace engine::common {

// The "newDown" text when the launch configuration has that Pair (the pooled main loop is then
// used), else NULL. Stays valid until the next zpLaunch.
const char* launchNewDown();
// The "stallTimeOut" seconds of the launch configuration, 0 when it has none.
int launchStallTimeOut();
// The "trustedKeys" text of the launch configuration (base64 public keys separated by commas),
// NULL when it has none. Stays valid until the next zpLaunch.
const char* launchTrustedKeys();

}  // namespace engine::common
