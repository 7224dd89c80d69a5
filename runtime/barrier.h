// The edge of every exported function: nothing thrown inside (std::bad_alloc above all)
// may cross into a C caller, where it would end the process.
#pragma once

#include <utility>

namespace zp {

// Runs body and gives its result, or fallback when it threw; onThrow (if any) is told first.
template <typename R, typename Body>
R guard(R fallback, Body&& body, void (*onThrow)() = nullptr) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    if (onThrow != nullptr) {
      try {
        onThrow();
      } catch (...) {
      }
    }
    return fallback;
  }
}

template <typename Body>
void guardVoid(Body&& body, void (*onThrow)() = nullptr) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    if (onThrow != nullptr) {
      try {
        onThrow();
      } catch (...) {
      }
    }
  }
}

}  // namespace zp
