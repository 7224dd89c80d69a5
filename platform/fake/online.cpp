// Linked in place of posix/online.cpp into the launcher's test build: ZP_FAKE_ONLINE=0 makes the
// machine look offline, ZP_FAKE_ONLINE_FILE names a file whose first byte ('0' or '1') is read at
// every check, so a test can take the connection away and give it back while the program runs.
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool platformIsOnline() {
  if (const char* file = getenv("ZP_FAKE_ONLINE_FILE")) {
    FILE* f = fopen(file, "rb");
    if (!f) return true;
    int c = fgetc(f);
    fclose(f);
    return c != '0';
  }
  const char* v = getenv("ZP_FAKE_ONLINE");
  return !(v && strcmp(v, "0") == 0);
}
