#!/usr/bin/env bash
# The package maker against pigz on the same files in the same run:
#   zpmake CONFIG (all packages, the release database, the required-files archive)
#   vs  cat of every file | pigz -6 -n -p 2 > one stream
# The input is about 600 MiB in 2,000 files shaped like a game release: many small text files,
# media that compresses partly, and a few large binaries. Both sides start with the files in the
# page cache and write their output to the same disk. The ratio is zpmake's time over pigz's
# (aim: at most 1.3). Each figure is the best of RUNS runs, the two sides taking turns.
# Then, in the same run, with the pack cache the first runs left in the Output folder:
#   a new release of the unchanged input (aim: at most 0.1 of the first run's time), checked to be
#   the first release byte for byte;
#   a new release after about 5% of the bytes were touched (new times, same content);
#   and zpmake's peak memory (GNU time's maximum resident size) on a folder holding one 1 GiB file
#   (aim: at most 128 MiB).
#
#   bench/run-maker.sh [RUNS]     (default 3; ZP_BENCH_BUILD picks the build folder, ZP_BENCH_DATA
#                                  keeps the generated input between calls)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}

# The "bench" preset's configuration, in its own folder unless another is named.
build=${ZP_BENCH_BUILD:-build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target zpmake >/dev/null
zpmake=$PWD/$build/bin/zpmake

work=$(mktemp -d /tmp/zp-bench-maker-XXXXXX)
trap 'rm -rf "$work"' EXIT
data=${ZP_BENCH_DATA:-$work/data}

if [[ ! -f "$data/.complete" ]]; then
  rm -rf "$data"
  mkdir -p "$data"
  python3 - "$data" <<'PY'
import os, random, struct, sys
top = sys.argv[1]
rng = random.Random(600)
words = [w.encode() for w in (
    "entity spawn trigger light path script waypoint sound region door material shader "
    "texture mesh bone anim clip layer prefab camera volume probe collider rigidbody "
    "agent navmesh blend curve event state transition parameter").split()]

def write(rel, data):
    path = os.path.join(top, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

LINES = [b" ".join(rng.choice(words) + b"_" + str(rng.randrange(5000)).encode()
                  for _ in range(rng.randrange(3, 12))) + b"\n" for _ in range(50000)]

def text(size):
    out, n = [], 0
    while n < size:
        line = LINES[rng.randrange(len(LINES))]
        out.append(line)
        n += len(line)
    return b"".join(out)[:size]

RAMP = bytes((i // 7) & 0xFF for i in range(1792))

def media(size):
    # Blocks of noise between blocks of slowly varying samples: compresses partly.
    out, n = [], 0
    while n < size:
        k = rng.randrange(4096, 65536)
        if rng.random() < 0.55:
            out.append(rng.randbytes(k))
        else:
            block = bytearray((RAMP * (k // len(RAMP) + 1))[:k])
            block[::5] = rng.randbytes(len(block[::5]))
            out.append(bytes(block))
        n += k
    return b"".join(out)[:size]

RECORDS = [b"".join(struct.pack("<IHBBf", r * 65536 + j, j % 977, j & 15, rng.randrange(4),
                                (j % 100) / 8.0) for j in range(1 << 16)) for r in range(6)]

def binary(size):
    # Stretches of code-like records with counters and small fields, and of packed data.
    out, n = [], 0
    while n < size:
        chunk = rng.randbytes(1 << 20) if rng.random() < 0.3 else rng.choice(RECORDS)
        out.append(chunk)
        n += len(chunk)
    return b"".join(out)[:size]

total = 0
# 1,900 small text files, 4 to 120 KiB, in nested folders.
for i in range(1900):
    size = rng.randrange(4 << 10, 120 << 10)
    write(f"Data/Scripts/s{i % 23}/d{i % 5}/file{i}.txt", text(size))
    total += size
# 94 media files of about 3 MiB; some named .png and .ogg.
for i in range(94):
    size = rng.randrange(2 << 20, 4 << 20)
    ext = [".png", ".ogg", ".tex", ".bank"][i % 4]
    write(f"Data/Media/m{i % 6}/asset{i}{ext}", media(size))
    total += size
# 6 large binaries filling up to about 600 MiB.
left = (600 << 20) - total
for i in range(6):
    write(f"Bin/module{i}.dll", binary(left // 6))
print(f"generated {2000} files")
PY
  touch "$data/.complete"
  # The pack cache records no file whose times are younger than a few seconds.
  sleep 3
fi

files=$(find "$data" -type f ! -name .complete | wc -l)
bytes=$(find "$data" -type f ! -name .complete -printf '%s\n' | awk '{s += $1} END {print s}')

cat >"$work/make.xml" <<XML
<?xml version="1.0"?>
<Make>
	<Pair key="Input" value="$data/"/>
	<Pair key="Output" value="$work/out/"/>
	<Pair key="Remote" value="release.sqlite"/>
	<Pair key="Require" value="require.pak"/>
	<Filter step="packet" type="exclude" kind="suffix" value=".complete"/>
	<Filter step="require" type="include" kind="path" value="/Bin/"/>
	<Filter step="compress" type="exclude" kind="suffix" value=".ogg"/>
</Make>
XML

# Warm the page cache so that both sides read from memory.
find "$data" -type f -print0 | xargs -0 cat >/dev/null

# timed SIDE: "wall user sys" in seconds of one run (CPU times include child processes). On a
# shared machine the CPU times show the work done even when other load stretches the wall times;
# the two sides take turns so that both meet the same load.
timed() {
  "$1" prepare
  { TIMEFORMAT='%R %U %S'; time "$1" run >/dev/null 2>&1; } 2>&1
}
# better A B: the one with the shorter wall time (A may be empty)
better() {
  if [[ -z $1 ]] || awk -v a="$2" -v b="$1" 'BEGIN {split(a, x, " "); split(b, y, " "); exit !(x[1] < y[1])}'; then
    echo "$2"
  else
    echo "$1"
  fi
}

maker() {
  if [[ $1 == prepare ]]; then rm -rf "$work/out"; return; fi
  "$zpmake" "$work/make.xml" --version bench >/dev/null 2>"$work/zpmake.err"
}
pigz_stream() {
  if [[ $1 == prepare ]]; then rm -f "$work/all.gz"; return; fi
  find "$data" -type f ! -name .complete -print0 | sort -z | xargs -0 cat |
    pigz -6 -n -p 2 >"$work/all.gz"
}

t_maker=""
t_pigz=""
for ((r = 0; r < runs; r++)); do
  t_maker=$(better "$t_maker" "$(timed maker)")
  t_pigz=$(better "$t_pigz" "$(timed pigz_stream)")
done

# Re-runs into the Output folder the last timed run left, each under a new release name.
remake() {
  if [[ $1 == prepare ]]; then return; fi
  "$zpmake" "$work/make.xml" --version "$again" >/dev/null 2>"$work/zpmake.err"
}
t_again=""
for ((r = 0; r < runs; r++)); do
  again="again$r"
  t_again=$(better "$t_again" "$(timed remake)")
done
# What installations see must be the first release's, byte for byte.
same() {
  cmp -s <(sqlite3 "$1/release.sqlite" 'select * from item order by rowid' | cut -d'|' -f1,2,4-)  \
    <(sqlite3 "$2/release.sqlite" 'select * from item order by rowid' | cut -d'|' -f1,2,4-) &&
    cmp -s <(sqlite3 "$1/release.sqlite" 'select * from file order by rowid') \
      <(sqlite3 "$2/release.sqlite" 'select * from file order by rowid') &&
    cmp -s "$1/require.pak" "$2/require.pak" &&
    diff -q <(cd "$1" && find . -name '*.pkg' | sort) <(cd "$2" && find . -name '*.pkg' | sort) \
      >/dev/null
}
identical=no
if same "$work/out/bench" "$work/out/$again"; then identical=yes; fi

# About 5% of the bytes touched: files in an order unrelated to the walk until the share is met.
touched=$(find "$data" -type f ! -name .complete -printf '%s %p\n' | python3 -c '
import hashlib, os, sys
files = [line.rstrip("\n").split(" ", 1) for line in sys.stdin]
files.sort(key=lambda f: hashlib.md5(f[1].encode()).hexdigest())
goal, done, n = sum(int(s) for s, _ in files) // 20, 0, 0
for size, path in files:
    if done >= goal: break
    os.utime(path)
    done += int(size); n += 1
print(n, done)')
changed() {
  if [[ $1 == prepare ]]; then return; fi
  "$zpmake" "$work/make.xml" --version touched >/dev/null 2>"$work/zpmake.err"
}
t_touched=$(timed changed)

# Peak memory on one 1 GiB file made of the input's own bytes.
mkdir -p "$work/big"
{ find "$data" -type f ! -name .complete -print0 | sort -z | xargs -0 cat
  find "$data" -type f ! -name .complete -print0 | sort -z | xargs -0 cat; } 2>/dev/null |
  head -c $((1 << 30)) >"$work/big/big.bin" || true
sed -e "s|value=\"$data/\"|value=\"$work/big/\"|" -e "s|value=\"$work/out/\"|value=\"$work/bigout/\"|" \
  "$work/make.xml" >"$work/big.xml"
/usr/bin/time -f '%M %e' -o "$work/big.time" "$zpmake" "$work/big.xml" --version big \
  >/dev/null 2>"$work/zpmake.err"
read -r peak_kib t_big <"$work/big.time"

rows=$(sqlite3 "$work/out/bench/release.sqlite" 'select count(*) from item')
packages=$(find "$work/out/bench" -maxdepth 1 -name '*.pkg' | wc -l)
package_bytes=$(find "$work/out/bench" -maxdepth 1 -name '*.pkg' -printf '%s\n' | awk '{s += $1} END {print s}')
pigz_bytes=$(stat -c %s "$work/all.gz")

awk -v f="$files" -v b="$bytes" -v tm="$t_maker" -v tp="$t_pigz" -v rows="$rows" \
  -v pk="$packages" -v pb="$package_bytes" -v gb="$pigz_bytes" -v cores="$(nproc)" \
  -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  split(tm, m, " "); split(tp, p, " ")
  printf "input: %d files, %.1f MiB (%d cores, load average %s)\n", f, b / 1048576, cores, load
  printf "zpmake:  %7.2f s wall %7.2f s CPU  %6.1f MiB/s  %d rows, %d packages, %.1f MiB\n", m[1], m[2] + m[3], b / 1048576 / m[1], rows, pk, pb / 1048576
  printf "pigz -6: %7.2f s wall %7.2f s CPU  %6.1f MiB/s  one stream, %.1f MiB\n", p[1], p[2] + p[3], b / 1048576 / p[1], gb / 1048576
  printf "ratio zpmake/pigz: %.2f wall (aim: at most 1.30), %.2f CPU\n", m[1] / p[1], (m[2] + m[3]) / (p[2] + p[3])
}'
awk -v tm="$t_maker" -v ta="$t_again" -v tt="$t_touched" -v same="$identical" -v touched="$touched" \
  -v b="$bytes" -v peak="$peak_kib" -v tb="$t_big" 'BEGIN {
  split(tm, m, " "); split(ta, a, " "); split(tt, t, " "); split(touched, n, " ")
  printf "re-run, unchanged: %7.2f s wall %7.2f s CPU  %.3f of the first run (aim: at most 0.100), same release: %s\n", a[1], a[2] + a[3], a[1] / m[1], same
  printf "re-run, %d files (%.1f%% of the bytes) touched: %7.2f s wall %7.2f s CPU  %.3f of the first run\n", n[1], 100 * n[2] / b, t[1], t[2] + t[3], t[1] / m[1]
  printf "one 1 GiB file: peak %.1f MiB resident (aim: at most 128), %.2f s wall\n", peak / 1024, tb
}'
