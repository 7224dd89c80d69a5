// Linked into the engine's tests. A test program that defines platformIsOnline, to take the
// connection away from an update while it runs, has it handed to the engine before any test
// starts: the engine inside libzephane.so otherwise asks its own hidden platform layer. Programs
// without one leave the engine's default.
#include "zephane/update.h"

bool platformIsOnline() __attribute__((weak));

namespace {

__attribute__((constructor)) void handOverOnlineCheck() {
  if (platformIsOnline != nullptr) updateSetOnlineCheck(platformIsOnline);
}

}  // namespace
