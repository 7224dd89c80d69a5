#!/usr/bin/env bash
# The Debian package a packager gets from `cpack -G DEB` in a build folder: made from the build
# as it is (no rebuild), then its file list and control data checked with dpkg-deb.
#
#   deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d /tmp/zp-deb-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB failed" >&2
  exit 1
fi
deb=$(find "$work" -maxdepth 1 -name 'zephane-launcher_*.deb' | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no zephane-launcher_*.deb in $work" >&2; exit 1; }
echo "package: $(basename "$deb")"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's:^\./:/:' >"$work/files"
for path in /usr/bin/zpmake /usr/bin/zpupdate /usr/include/zephane.h /usr/include/zephane/update.h \
  /usr/share/man/man1/zpmake.1 /usr/share/man/man1/zpupdate.1; do
  grep -qx "$path" "$work/files" || fail "$path is not in the package"
done
for pattern in '/usr/lib/\(.*/\)\?libzephane\.so\.0' '/usr/lib/\(.*/\)\?pkgconfig/zephane\.pc' \
  '/usr/lib/\(.*/\)\?cmake/zephane/zephaneConfig\.cmake'; do
  grep -q "^$pattern\( -> .*\)\?$" "$work/files" || fail "no file matches $pattern"
done
if grep -qx /usr/bin/ZephaneLauncher "$work/files"; then
  for path in /usr/share/applications/zephane-launcher.desktop \
    /usr/share/icons/hicolor/256x256/apps/zephane-launcher.png \
    /usr/share/zephane/Resources/cfg.xml /usr/share/man/man1/ZephaneLauncher.1; do
    grep -qx "$path" "$work/files" || fail "$path is not in the package"
  done
fi
outside=$(grep -v '^/usr/' "$work/files" | grep -vx '/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

dpkg-deb -I "$deb" >"$work/info"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zephane-launcher ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
echo "Depends: $depends"
# What the programs and the library really link, as dpkg-shlibdeps found it.
for package in libc6 libcurl4 libsqlite3-0 zlib1g libpugixml1v5 libstdc++6; do
  grep -q "\(^\|, \)$package\( \|,\|$\)" <<<"$depends" || fail "Depends lacks $package"
done
if grep -q "zephane" <<<"$depends"; then fail "the package depends on itself: $depends"; fi
dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$work/control-files"
grep -q 'shlibs$' "$work/control-files" || fail "no shlibs file for libzephane.so.0"
dpkg-deb -e "$deb" "$work/control"
grep -q '^libzephane 0 zephane-launcher' "$work/control/shlibs" || fail "shlibs: $(cat "$work/control/shlibs")"
grep -q ldconfig "$work/control/postinst" || fail "postinst does not run ldconfig"

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "package file list and control data: ok"
