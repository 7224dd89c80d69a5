#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and UndefinedBehaviorSanitizer
# with warnings as errors, runs every test, then runs the concurrency tests again under
# ThreadSanitizer, then runs every fuzz target on a fixed number of inputs from a fixed seed (FUZZ_RUNS each,
# default 20000), so the verdict does not depend on luck or on the machine's speed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The configurations are the presets of CMakePresets.json, built in build/asan and build/tsan.
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$(nproc)"

cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -j "$(nproc)"

# libFuzzer under clang, on top of the stored seeds and regression inputs.
FUZZ_RUNS=${FUZZ_RUNS:-20000} bash scripts/fuzz.sh
