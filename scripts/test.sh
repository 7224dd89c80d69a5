#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and UndefinedBehaviorSanitizer
# with warnings as errors, runs every test, then runs the concurrency tests again under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 \
  -DZP_SANITIZE=address,undefined -DZP_WERROR=ON
cmake --build build/asan
(cd build/asan && ctest --output-on-failure --timeout 600 -j "$(nproc)")

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 \
  -DZP_SANITIZE=thread -DZP_WERROR=ON -DZP_BUILD_LAUNCHER=OFF
cmake --build build/tsan
(cd build/tsan && ctest --output-on-failure --timeout 600 -j "$(nproc)")
