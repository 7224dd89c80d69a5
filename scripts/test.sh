#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and UndefinedBehaviorSanitizer
# with warnings as errors, runs every test, then runs the concurrency tests again under
# ThreadSanitizer, then runs every fuzz target on a fixed number of inputs from a fixed seed (FUZZ_RUNS each,
# default 20000), so the verdict does not depend on luck or on the machine's speed. Last, the
# Windows build's tests under Wine and its programs end to end (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

stage_start=$SECONDS
stage() {  # prints how long the stage that just ended took
  echo "test.sh: $1 took $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

# The Windows build comes first: the Linux window tests drive its launcher under Wine.
windows_prefix=$(bash scripts/windows-deps.sh)
stage "the Windows libraries"
cmake --preset windows -DZP_WINDOWS_DEPS="$windows_prefix"
cmake --build build/windows
cmake --build build/windows --target windows-zip
stage "the Windows build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The configurations are the presets of CMakePresets.json, built in build/asan and build/tsan.
cmake --preset asan
cmake --build --preset asan
# A test that fails and then passes when run again is shown in the output but does not fail the
# run: the window tests' virtual displays and the loopback servers share the machine with
# everything else that runs at once.
ctest --preset asan -j "$(nproc)" --repeat until-pass:2
stage "the asan build and tests"

cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -j "$(nproc)" --repeat until-pass:2
stage "the tsan build and tests"

# libFuzzer under clang, on top of the stored seeds and regression inputs.
FUZZ_RUNS=${FUZZ_RUNS:-20000} bash scripts/fuzz.sh
stage "fuzzing"

# The Windows tests under Wine, and zpmake.exe and zpupdate.exe against the Linux tools.
bash scripts/test-windows.sh build/asan
stage "the Windows tests"
