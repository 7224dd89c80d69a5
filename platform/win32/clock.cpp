#include "platform/platform.h"

#include <windows.h>

// The 64-bit tick never wraps; cut to 32 bits it wraps every 49.7 days like the other systems'
// tick, and callers take differences modulo 2^32.
uint32_t platformTick() { return static_cast<uint32_t>(GetTickCount64()); }
