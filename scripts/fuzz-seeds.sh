#!/usr/bin/env bash
# Makes the fuzz targets' seed inputs (tests/fuzz/seeds/<target>/) from the project's own tools:
# a small game folder packed by zpmake gives real release databases (plain and odd ones made from
# them with sqlite3), packages, a required-files archive and the manifest; the configurations are
# the shapes the tools read. Run it again after changing a file format:
#   scripts/fuzz-seeds.sh [BUILD_DIR]    (default build/asan; its bin/zpmake is used)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
zpmake=$build/bin/zpmake
[ -x "$zpmake" ] || { echo "fuzz-seeds: $zpmake not built" >&2; exit 1; }
seeds=tests/fuzz/seeds
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A small game: text that compresses, bytes that do not, a required file, nested folders.
mkdir -p "$work/game/data/maps" "$work/game/bin"
printf 'line of the sample game data\n%.0s' {1..40} > "$work/game/readme.txt"
head -c 600 /dev/urandom > "$work/game/data/noise.bin"
printf 'required\n' > "$work/game/bin/start.req"
chmod 755 "$work/game/bin/start.req"
printf 'map one\n' > "$work/game/data/maps/one.map"
cat > "$work/make.xml" <<XML
<?xml version="1.0"?>
<Make>
	<Pair key="Input" value="$work/game/"/>
	<Pair key="Output" value="$work/out/"/>
	<Pair key="Remote" value="release.sqlite"/>
	<Pair key="Require" value="require.pak"/>
	<Filter step="require" type="include" kind="suffix" value=".req"/>
	<Filter step="compress" type="exclude" kind="suffix" value=".map"/>
</Make>
XML
"$zpmake" "$work/make.xml" --version r1 --manifest http://127.0.0.1:1/ > /dev/null
release=$work/out/r1

rm -rf "$seeds"
mkdir -p "$seeds"/{archive_reader,gzip_inflate,config_reader,manifest_reader,launch_reader}
mkdir -p "$seeds"/{des_decipher,release_db_reader,string_path_helpers}

# Archives: the real one, and one whose entry is damaged.
cp "$release/require.pak" "$seeds/archive_reader/require.pak"
python3 - "$seeds/archive_reader" <<'PY'
import gzip, struct, sys
out = sys.argv[1]
def record(name, data):
    return struct.pack('<II', len(name), len(data)) + name + data
good = gzip.compress(b'hello\n', mtime=0)
open(out + '/nested.pak', 'wb').write(record(b'a/b/c.txt', good) + record(b'd.txt', good))
open(out + '/damaged.pak', 'wb').write(record(b'x/y.txt', good[:10] + b'\xff' * 8 + good[18:]))
open(out + '/escape.pak', 'wb').write(record(b'../up.txt', good) + record(b'/abs.txt', good))
open(out + '/long-name.pak', 'wb').write(record(b'n' * 250, good))
PY

# gzip: the release's compressed packages (a first byte picks the room), a truncated one.
n=0
for pkg in "$release"/*.pkg; do
  if [ "$(head -c 2 "$pkg" | od -An -tx1 | tr -d ' ')" = "1f8b" ]; then
    { printf '\x05'; cat "$pkg"; } > "$seeds/gzip_inflate/package-$n"
    n=$((n + 1))
  fi
done
{ printf '\x04'; head -c 20 "$(ls "$seeds"/gzip_inflate/package-* | head -1)" | tail -c +2; } \
  > "$seeds/gzip_inflate/truncated"

# Configurations: the maker's, the manifest zpmake wrote, a launch configuration.
cp "$work/make.xml" "$seeds/config_reader/make.xml"
cp "$work/out/update.xml" "$seeds/config_reader/update.xml"
cp "$work/out/update.xml" "$seeds/manifest_reader/update.xml"
cat > "$seeds/manifest_reader/limits.xml" <<'XML'
<?xml version="1.0"?>
<Update>
	<Pair key="maxRunDownload" value="99999"/>
	<Pair key="maxWaitDownload" value="-5"/>
	<Pair key="connectTimeOut" value="-1"/>
	<Pair key="Remote" value="../x.sqlite"/>
</Update>
XML
cat > "$seeds/launch_reader/launch.xml" <<'XML'
<?xml version="1.0"?>
<Launch>
	<Pair key="launchName" value="Sample"/>
	<Pair key="cdnUrl" value="http://127.0.0.1/"/>
	<Pair key="newDown" value=""/>
	<Pair key="cipherKey" value="12345678"/>
</Launch>
XML
cp "$seeds/launch_reader/launch.xml" "$seeds/config_reader/launch.xml"

# DES: a key, a NUL, then bytes; an enciphered release database among them.
"$zpmake" "$work/make.xml" --version r2 --encrypt > /dev/null
{ printf '718305573\0'; head -c 256 "$work/out/r2/release.sqlite"; } > "$seeds/des_decipher/release"
{ printf 'k\0'; printf 'odd length'; } > "$seeds/des_decipher/partial"

# Release databases: the real one, and the odd shapes planning must refuse.
db=$seeds/release_db_reader
cp "$release/release.sqlite" "$db/release-file-table.sqlite"
cp "$release/release.sqlite" "$db/release.sqlite"
sqlite3 "$db/release.sqlite" "drop table file; vacuum;"  # as releases were made before the file table
odd() {  # odd NAME SQL: the real database with SQL applied
  cp "$release/release.sqlite" "$db/$1.sqlite"
  sqlite3 "$db/$1.sqlite" "$2"
  sqlite3 "$db/$1.sqlite" "vacuum;"
}
odd view-recursive "drop table item; create view item as with recursive r(n) as (select 1 union all select n + 1 from r) select n as path, '' as md5, 0 as time, 0 as require, 0 as capacity, 0 as usize, 0 as compress, 0 as extract from r;"
odd view-huge-text "drop table item; create view item as select replace(hex(zeroblob(100000000)), '00', 'a') as path, '' as md5, 0 as time, 0 as require, 0 as capacity, 0 as usize, 0 as compress, 0 as extract;"
odd missing-column "create table t as select path, md5, time, require, capacity, usize, compress from item; drop table item; alter table t rename to item;"
odd extra-column "alter table item add column more text;"
odd generated-column "create table t (path text, md5 text, time datetime, require boolean, capacity integer, usize integer, compress boolean, extract boolean, g text generated always as (replace(hex(zeroblob(1000000)), '00', 'a'))); drop table item; alter table t rename to item;"
odd file-view "drop table file; create view file as select path, md5, 1 as executable from item;"
odd file-extra-column "alter table file add column more text;"
odd file-long-digest "update file set md5 = replace(hex(zeroblob(40)), '00', 'A');"
odd empty-marked "delete from item; delete from file; pragma user_version = 1514491216;"
odd long-texts "insert into item values (replace(hex(zeroblob(600)), '00', 'p'), 'D41D8CD98F00B204E9800998ECF8427E', 0, 0, 1, 1, 0, 0); insert into item values ('short', replace(hex(zeroblob(20)), '00', 'F'), 0, 0, 1, 1, 0, 0);"

# Strings: subject, NUL, pattern, NUL, start.
printf 'data/maps/one.map\0/\0\x02' > "$seeds/string_path_helpers/path"
printf 'a b&c~%%41\0%%\0\xff' > "$seeds/string_path_helpers/url"
printf 'D41D8CD98F00B204E9800998ECF8427E\0aa\0\x00' > "$seeds/string_path_helpers/digest"
printf 'a/../b\0..\0\x00' > "$seeds/string_path_helpers/up"
echo "fuzz-seeds: $(find "$seeds" -type f | wc -l) seeds in $seeds"
