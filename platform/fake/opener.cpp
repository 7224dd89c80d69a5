// Linked in place of posix/opener.cpp into the launcher's test build: with ZP_FAKE_OPEN_FILE set,
// opening a URL or file appends the target and a line end to that file instead of starting the
// desktop's handler, so a test can see what the confirm button opened without a browser. Without
// the variable nothing is opened and false is returned.
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>

bool platformOpenWithDefault(const std::string& target) {
  const char* file = getenv("ZP_FAKE_OPEN_FILE");
  if (!file) return false;
  FILE* f = fopen(file, "ab");
  if (!f) return false;
  bool ok = fwrite(target.data(), 1, target.size(), f) == target.size() && fputc('\n', f) != EOF;
  return (fclose(f) == 0) && ok;
}
