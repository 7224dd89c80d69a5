#!/usr/bin/env bash
# What `cmake --install` gives a packager and a developer: installs the build folder into a
# temporary DESTDIR with prefix /usr, then checks the layout, that the installed programs run
# where they lie, that the library exports exactly what its installed headers declare with
# ZP_API under its versioned SONAME, and that a C program builds against it both with pkg-config
# and with find_package(zephane).
#
#   install_test.sh BUILD_DIR [SANITIZE]
# SANITIZE: the build's sanitizers (address,undefined ...); the test programs use them too, as
# a sanitized library needs its runtime loaded first.
set -euo pipefail
build=$1
sanitize=${2:-}
work=$(mktemp -d /tmp/zp-install-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
dest=$work/dest
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log"

# The library's folder depends on how the build was configured (lib, or lib/<multiarch> for /usr).
library=$(find "$dest/usr/lib" -name 'libzephane.so.0' | head -n 1)
[ -n "$library" ] || { echo "FAIL: no libzephane.so.0 below $dest/usr/lib" >&2; exit 1; }
libdir=$(dirname "$library")
echo "library folder: ${libdir#"$dest"}"

for path in usr/bin/zpmake usr/bin/zpupdate usr/include/zephane.h usr/include/zephane/update.h \
  usr/include/zephane/export.h "${libdir#"$dest/"}/libzephane.so" \
  "${libdir#"$dest/"}/pkgconfig/zephane.pc" "${libdir#"$dest/"}/cmake/zephane/zephaneConfig.cmake" \
  usr/share/man/man1/zpmake.1 usr/share/man/man1/zpupdate.1; do
  [ -e "$dest/$path" ] || fail "$path is not installed"
done
# Nothing lies directly in the prefix: every file has its folder.
stray=$(find "$dest/usr" -maxdepth 1 -not -type d)
[ -z "$stray" ] || fail "files straight in /usr: $stray"

if [ -e "$dest/usr/bin/ZephaneLauncher" ]; then
  for path in usr/share/zephane/Resources/cfg.xml usr/share/zephane/Resources/Background.png \
    usr/share/applications/zephane-launcher.desktop \
    usr/share/icons/hicolor/256x256/apps/zephane-launcher.png usr/share/man/man1/ZephaneLauncher.1; do
    [ -e "$dest/$path" ] || fail "$path is not installed"
  done
  desktop-file-validate "$dest/usr/share/applications/zephane-launcher.desktop" ||
    fail "the desktop entry does not validate"
fi

# The installed programs find the installed library from where they lie, not from the build.
for tool in zpmake zpupdate; do
  out=$("$dest/usr/bin/$tool" --version 2>&1) || fail "$tool --version failed: $out"
  [[ $out == "$tool "* ]] || fail "$tool --version printed: $out"
  resolved=$(ldd "$dest/usr/bin/$tool" | awk '/libzephane/ {print $3}')
  [ "$resolved" = "$library" ] || [ "$(readlink -f "$resolved")" = "$(readlink -f "$library")" ] ||
    fail "$tool loads libzephane from ${resolved:-nowhere}, not $library"
done

# The dynamic section: a versioned SONAME, and no library of the build itself behind it.
dynamic=$(readelf -d "$library")
grep -q 'Library soname: \[libzephane.so.0\]' <<<"$dynamic" || fail "SONAME is not libzephane.so.0"
ldconfig -p >"$work/system-libraries"
while read -r needed; do
  case $needed in
    libzp* | libzephane*) fail "libzephane.so.0 needs the private library $needed" ;;
  esac
  grep -q "^[[:space:]]*$needed " "$work/system-libraries" || fail "$needed is no system library"
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
if grep -q "$(cd "$build" && pwd)" <<<"$dynamic"; then fail "the build folder is named in the library"; fi

# The exports are exactly the functions the installed headers declare with ZP_API (preprocessor
# lines, such as ZP_API's own definition, and comments left out).
sed -e '/^[[:space:]]*#/d' -e 's://.*$::' "$dest"/usr/include/zephane/*.h | tr '\n' ' ' | sed 's:/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/::g' |
  grep -o 'ZP_API[^;(]*(' | sed 's/($//; s/.*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*$/\1/' |
  sort -u >"$work/declared"
nm -D --defined-only "$library" | awk '$2 ~ /^[TWi]$/ {print $3}' | sed 's/@.*//' | sort -u \
  >"$work/exported"
[ -s "$work/declared" ] || fail "no ZP_API declaration found in the installed headers"
if ! diff -u "$work/declared" "$work/exported" >"$work/exports.diff"; then
  fail "exports differ from the installed headers' ZP_API declarations (- declared, + exported):"
  grep '^[-+][^-+]' "$work/exports.diff" | head -n 20 >&2
fi

# A C program that uses the library, built as its users would.
cflags=()
[ -n "$sanitize" ] && cflags=("-fsanitize=$sanitize")
cat >"$work/use.c" <<'C'
#include <stdio.h>
#include <strings.h>
#include <zephane.h>

int main(void) {
  char* digest = zp_md5_of_string("abc");
  int ok = digest != NULL && strcasecmp(digest, "900150983cd24fb0d6963f7d28e17f72") == 0;
  printf("%s\n", digest ? digest : "(null)");
  zp_free(digest);
  return ok ? 0 : 1;
}
C
export PKG_CONFIG_SYSROOT_DIR=$dest
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs zephane) || fail "pkg-config does not know zephane"
echo "pkg-config: $flags"
[[ $flags == *"-I$dest/usr/include"* ]] || fail "pkg-config's include folder is not the installed one"
# shellcheck disable=SC2086  # the flags are words
if cc "${cflags[@]}" "$work/use.c" $flags -o "$work/use-pc"; then
  LD_LIBRARY_PATH=$libdir "$work/use-pc" || fail "the pkg-config program failed"
else
  fail "the C program does not build with pkg-config's flags"
fi
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR

mkdir -p "$work/project"
cp "$work/use.c" "$work/project/"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(UsesZephane C)
find_package(zephane 0.1 REQUIRED)
add_executable(use use.c)
target_link_libraries(use PRIVATE zephane::zephane)
CMAKE
if cmake -S "$work/project" -B "$work/project/build" -G Ninja -DCMAKE_PREFIX_PATH="$dest/usr" \
  -DCMAKE_C_FLAGS="${cflags[*]}" >"$work/project.log" 2>&1 &&
  cmake --build "$work/project/build" >>"$work/project.log" 2>&1; then
  "$work/project/build/use" || fail "the find_package program failed"
else
  cat "$work/project.log" >&2
  fail "a CMake project cannot use find_package(zephane)"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "install layout, exports, pkg-config and find_package: ok"
