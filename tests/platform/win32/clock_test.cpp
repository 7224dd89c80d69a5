/*
 * Sleeps 100 ms between two tick readings and checks that their unsigned difference falls within
 * tolerant bounds.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/platform.h"

TEST(Win32ClockTest, TickCountsMillisecondsModulo2To32) {
  const uint32_t before = platformTick();
  Sleep(100);
  const uint32_t elapsed = platformTick() - before;  // wraps like the tick itself
  EXPECT_GE(elapsed, 90u);
  EXPECT_LT(elapsed, 2000u);
}
