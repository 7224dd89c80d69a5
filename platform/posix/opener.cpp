// The opener stands alone so that a test build of the launcher can link platform/fake/opener.cpp
// in its place.
#include "platform/platform.h"

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>

extern char** environ;

bool platformOpenWithDefault(const std::string& target) {
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  // Not waited for by the caller; reap it on the side so it does not linger as a zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}
