// What the launcher and the engine need of the operating system, in their own words. One file
// per operating system implements it (posix/ here); platform/fake/ gives scripted answers for
// tests, either linked into a test program (its definitions win over the shared library's) or
// preloaded into a launcher or tool that a test starts.
#pragma once

#include <cstdint>

// Milliseconds from an arbitrary start, wrapping at 2^32: take differences modulo 2^32.
uint32_t platformTick();

// True when the machine has a way out (a default route); sends no traffic.
bool platformIsOnline();
