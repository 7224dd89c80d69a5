// Linux only: a child forked for a test (forkChild) leaves the machine's network for one of its
// own, where the test may add adapters and routes without touching the machine's.
#pragma once

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#endif

// Moves this process into a new network namespace; withSysfs also into a new mount namespace
// where /sys is mounted again, privately, so that it lists the new namespace's adapters (it
// shows the namespace it was mounted in). False when the rights are missing, and on Windows.
inline bool enterOwnNetwork(bool withSysfs) {
#ifdef _WIN32
  (void)withSysfs;
  return false;
#else
  if (unshare(CLONE_NEWNET | (withSysfs ? CLONE_NEWNS : 0)) != 0) return false;
  return !withSysfs || (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0);
#endif
}
