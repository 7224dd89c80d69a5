#!/usr/bin/env bash
# The Windows programs end to end under Wine, beside the Linux ones:
#   - zpmake.exe and zpmake publish the same folder: the same package names, byte for byte the
#     same packages, and the same rows in the release database;
#   - nginx on 127.0.0.1 serves that release and zpupdate.exe installs it into a Windows path:
#     the installed tree is the game folder exactly, and the Linux zpupdate --verify agrees;
#   - a second release (a file changed, one removed, one added, one renamed to a name with
#     accents) brings the same installation up to date, again exactly.
#
#   tests/windows/update_e2e.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_BUILD WINDOWS_BUILD" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
linux=$(cd "$1" && pwd)/bin
windows=$(cd "$2" && pwd)/bin
. "$repo/scripts/serve.sh"

work=$(mktemp -d /tmp/zephane-wine-e2e-XXXXXX)
nginx_pid=
finish() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# A prefix of its own for this run; the server stays up between the calls.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p 2>/dev/null || true
wineboot -i >/dev/null 2>&1 || true
run_wine() { wine "$@"; }

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# Wine's drive Z: is the Linux root, so a Linux path is a Windows path behind "Z:".
winpath() { echo "Z:$1"; }

make_config() {  # make_config INPUT OUTPUT FILE, with Windows or Linux paths
  cat >"$3" <<XML
<?xml version="1.0"?>
<Make>
	<Pair key="Input" value="$1"/>
	<Pair key="Output" value="$2"/>
	<Pair key="Remote" value="package.db"/>
	<Pair key="Require" value="require.pak"/>
	<Filter step="require" type="include" kind="suffix" value=".dll"/>
	<Filter step="compress" type="exclude" kind="suffix" value=".tex"/>
</Make>
XML
}

rows() {  # the release database's rows in a stable order, without the time each was made
  python3 - "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for table in ("item", "file"):
    try:
        columns = [c[1] for c in db.execute(f"PRAGMA table_info({table})") if c[1] != "time"]
        for row in db.execute(f"SELECT {', '.join(columns)} FROM {table} ORDER BY 1, 2"):
            print(table, *row, sep="|")
    except sqlite3.OperationalError:
        pass
PY
}

# The installed tree must be the game folder: every file with its bytes, nothing else but
# the engine's own files.
same_tree() {  # same_tree GAME INSTALL
  (cd "$1" && find . -type f | sort) >"$work/want"
  (cd "$2" && find . -type f ! -path './.zpdownload/*' ! -name 'update.xml' ! -name 'update.lock' \
    ! -name 'package.db*' ! -name 'local.db*' ! -name '*.sqlite*' ! -name 'require.pak' \
    ! -name 'Launcher.txt' ! -name 'release.json' | sort) >"$work/got"
  diff "$work/want" "$work/got" || fail "installed files are not the release's"
  while read -r f; do
    cmp -s "$1/$f" "$2/$f" || fail "$f differs"
  done <"$work/want"
}

step "sample game"
game=$work/game
bash "$repo/scripts/make-sample-game.sh" "$game" >/dev/null
mkdir -p "$game/données"
printf 'chemin accentué\n' >"$game/données/é.txt"
head -c 300000 /dev/urandom >"$game/large.bin"

step "publish with zpmake (Linux) and zpmake.exe (Windows)"
mkdir -p "$work/out-windows"
start_nginx "$work/out-windows" "$work/nginx"
make_config "$game/" "$work/out-linux/" "$work/make-linux.xml"
make_config "$(winpath "$game/")" "$(winpath "$work/out-windows/")" "$work/make-windows.xml"
"$linux/zpmake" -q "$work/make-linux.xml" --release r1 --manifest "$served_url" >/dev/null
run_wine "$windows/zpmake.exe" -q "$(winpath "$work/make-windows.xml")" --release r1 \
  --manifest "$served_url" >/dev/null || fail "zpmake.exe failed"
(cd "$work/out-linux/r1" && find . -name '*.pkg' | sort) >"$work/pkgs-linux"
(cd "$work/out-windows/r1" && find . -name '*.pkg' | sort) >"$work/pkgs-windows"
[ -s "$work/pkgs-linux" ] || fail "no packages made"
diff "$work/pkgs-linux" "$work/pkgs-windows" || fail "package names differ"
while read -r p; do
  cmp -s "$work/out-linux/r1/$p" "$work/out-windows/r1/$p" || fail "package $p differs"
done <"$work/pkgs-linux"
rows "$work/out-linux/r1/package.db" >"$work/rows-linux"
rows "$work/out-windows/r1/package.db" >"$work/rows-windows"
diff "$work/rows-linux" "$work/rows-windows" || fail "release database rows differ"
echo "$(wc -l <"$work/pkgs-linux") packages and $(wc -l <"$work/rows-linux") rows agree"

step "install with zpupdate.exe from nginx"
install=$work/install
run_wine "$windows/zpupdate.exe" -q "$served_url" "$(winpath "$install/")" ||
  fail "zpupdate.exe failed"
same_tree "$game" "$install"
"$linux/zpupdate" --verify -q "$install" >/dev/null || fail "the Linux check disagrees"

step "second release"
printf 'changed\n' >>"$game/readme.txt"
rm "$game/levels/level03.map"
printf 'new level\n' >"$game/levels/level99.map"
mv "$game/config/settings.ini" "$game/config/réglages.ini"
run_wine "$windows/zpmake.exe" -q "$(winpath "$work/make-windows.xml")" --release r2 \
  --manifest "$served_url" >/dev/null || fail "zpmake.exe failed on the second release"
run_wine "$windows/zpupdate.exe" -q "$served_url" "$(winpath "$install/")" ||
  fail "zpupdate.exe failed on the second release"
same_tree "$game" "$install"
[ ! -e "$install/levels/level03.map" ] || fail "a removed file stayed"
"$linux/zpupdate" --verify -q "$install" >/dev/null || fail "the Linux check disagrees"
echo "PASS"
