// The online check stands alone so that a test build of the launcher can link
// platform/fake/online.cpp in its place.
#include "platform/platform.h"

#include <windows.h>

#include <wininet.h>

// The system's own answer from its adapters and configured connections; it sends nothing. Which
// kind of connection it is does not matter here.
bool platformIsOnline() {
  DWORD flags = 0;
  return InternetGetConnectedState(&flags, 0) != FALSE;
}
