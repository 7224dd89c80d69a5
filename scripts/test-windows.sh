#!/usr/bin/env bash
# Builds the Windows programs and their tests with MinGW-w64 and runs them under Wine: every test
# of the windows preset's build through CTest, then the Windows tools end to end against the
# Linux ones of LINUX_BUILD (a build folder holding bin/zpmake and bin/zpupdate, such as the one
# scripts/test.sh makes). Exits non-zero when anything failed.
#
#   scripts/test-windows.sh LINUX_BUILD
#
# ZP_WINDOWS_BUILD names the Windows build folder (default build/windows, the preset's);
# ZP_WINDOWS_DEPS the cache of the Windows libraries (see scripts/windows-deps.sh); ZP_CTEST_JOBS
# how many tests run at once (default 4: they share one Wine server).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 LINUX_BUILD" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
linux=$(cd "$1" && pwd)
for tool in zpmake zpupdate; do
  [ -x "$linux/bin/$tool" ] || { echo "no $linux/bin/$tool: build the Linux tools first" >&2; exit 2; }
done
cd "$repo"
build=${ZP_WINDOWS_BUILD:-build/windows}

prefix=$(bash scripts/windows-deps.sh)
echo "Windows libraries: $prefix"
cmake --preset windows -B "$build" -DZP_WINDOWS_DEPS="$prefix"
cmake --build "$build"

# A Wine prefix of this run's own, its server kept up between the many short test programs.
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/zephane-wine-XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko install dialogs
finish() {
  # nginx of a test that crashed before stopping it: its pid file is still in its folder.
  for file in "$WINEPREFIX"/drive_c/users/*/Temp/zptest-*/nginx.pid; do
    [ -f "$file" ] || continue
    pid=$(cat "$file")
    grep -qs nginx "/proc/$pid/cmdline" && kill "$pid" 2>/dev/null
  done
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT
wineserver -p
wine cmd /c exit >/dev/null 2>&1  # makes the prefix, so that no test pays for it

failed=0
# As on Linux, a test that passes when run again does not fail the run (Wine shares the machine).
ctest --test-dir "$build" -j "${ZP_CTEST_JOBS:-4}" --output-on-failure --timeout 600 \
  --repeat until-pass:2 || failed=1
bash tests/windows/update_e2e.sh "$linux" "$build" || failed=1
if [ "$failed" -ne 0 ]; then
  echo "test-windows: FAILED" >&2
  exit 1
fi
echo "test-windows: all passed"
