#!/usr/bin/env bash
# Single-file packages against the gzip tool, on the same files in the same run:
#   deflate: gzip_bench deflate (the package maker's path)   vs  gzip -6 -n -c
#   inflate: gzip_bench inflate (the update engine's path)   vs  gzip -d -c
#            and, where it is installed, igzip -d -c (isa-l's own tool: what our inflate built with
#            isa-l can come near)
# Both inflate the same .gz file, the one gzip made. Each figure is the best of several runs with
# the files in the page cache; ratios are our time over gzip's (below 1.00: we are faster). The
# outputs are checked against the originals, and gzip must read back our streams.
#
#   bench/run-gzip.sh [RUNS]        (default 5; ZP_BENCH_BUILD picks the build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

# The "bench" preset's configuration, in its own folder unless another is named.
build=${ZP_BENCH_BUILD:-build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target gzip_bench >/dev/null
bench=$PWD/$build/bin/gzip_bench

work=$(mktemp -d /tmp/zp-bench-gzip-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Deterministic files shaped like a release: repetitive text, structured level data that
# compresses moderately, and media that does not compress at all.
python3 - "$work" <<'PY'
import random, struct, sys
out = sys.argv[1]
rng = random.Random(2026)
words = b"entity spawn trigger light path script waypoint sound region door".split()
with open(f"{out}/text.dat", "wb") as f:
    lines = []
    for _ in range(600000):
        lines.append(b" ".join(rng.choice(words) + str(rng.randrange(1000)).encode()
                               for _ in range(5)) + b"\n")
    f.write(b"".join(lines)[: 24 << 20])
with open(f"{out}/levels.dat", "wb") as f:
    rec = []
    for i in range((24 << 20) // 16):
        rec.append(struct.pack("<IHHff", i, rng.randrange(64), rng.randrange(8),
                               rng.randrange(512) / 4.0, rng.random()))
    f.write(b"".join(rec))
with open(f"{out}/media.dat", "wb") as f:
    f.write(rng.randbytes(16 << 20))
PY

now() { date +%s%N; }
# best_of CMD...: the best wall time of $runs runs in nanoseconds
best_of() {
  local best=0 t0 t
  for ((i = 0; i < runs; i++)); do
    t0=$(now)
    "$@"
    t=$(($(now) - t0))
    if ((best == 0 || t < best)); then best=$t; fi
  done
  echo "$best"
}

gzip_deflate() { gzip -6 -n -c "$1" >"$1.gz"; }
gzip_inflate() { gzip -d -c "$1.gz" >"$1.gzip-out"; }
igzip_inflate() { igzip -d -c "$1.gz" >"$1.igzip-out"; }
ours_deflate() { "$bench" deflate "$1" "$1.zp"; }
ours_inflate() { "$bench" inflate "$1.gz" "$1.zp-out" "$(stat -c %s "$1")"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mbps() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / 1048576 / (t / 1e9) }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.0f", t / 1e6 }'; }

printf '%-11s %8s | %-27s | %-27s\n' "" "" "deflate (ms, MiB/s)" "inflate (ms, MiB/s)"
printf '%-11s %8s | %8s %8s %9s | %8s %8s %9s\n' file MiB ours "gzip -6" ours/gzip ours "gzip -d" ours/gzip
sum_od=0 sum_gd=0 sum_oi=0 sum_gi=0 sum_n=0
for name in text levels media; do
  f=$work/$name.dat
  n=$(stat -c %s "$f")
  gd=$(best_of gzip_deflate "$f")
  od=$(best_of ours_deflate "$f")
  gi=$(best_of gzip_inflate "$f")
  oi=$(best_of ours_inflate "$f")
  cmp -s "$f" "$f.gzip-out" || { echo "gzip -d output differs for $name" >&2; exit 1; }
  cmp -s "$f" "$f.zp-out" || { echo "our inflate output differs for $name" >&2; exit 1; }
  gzip -d -c "$f.zp" | cmp -s "$f" - || { echo "gzip cannot read our stream of $name" >&2; exit 1; }
  printf '%-11s %8.1f | %8s %8s %9s | %8s %8s %9s\n' "$name" "$(awk -v n="$n" 'BEGIN{print n/1048576}')" \
    "$(ms "$od")" "$(ms "$gd")" "$(ratio "$od" "$gd")" "$(ms "$oi")" "$(ms "$gi")" "$(ratio "$oi" "$gi")"
  printf '%-11s %8s | %8s %8s %9s | %8s %8s %9s\n' "" "" "$(mbps "$n" "$od")" "$(mbps "$n" "$gd")" "" \
    "$(mbps "$n" "$oi")" "$(mbps "$n" "$gi")" ""
  printf '%-11s %8s | size: ours %s, gzip %s bytes\n' "" "" "$(stat -c %s "$f.zp")" "$(stat -c %s "$f.gz")"
  if command -v igzip >/dev/null; then
    ii=$(best_of igzip_inflate "$f")
    cmp -s "$f" "$f.igzip-out" || { echo "igzip -d output differs for $name" >&2; exit 1; }
    printf '%-11s %8s | inflate igzip -d: %s ms, %s MiB/s, ours/igzip %s\n' "" "" "$(ms "$ii")" \
      "$(mbps "$n" "$ii")" "$(ratio "$oi" "$ii")"
  fi
  sum_od=$((sum_od + od)) sum_gd=$((sum_gd + gd)) sum_oi=$((sum_oi + oi)) sum_gi=$((sum_gi + gi))
  sum_n=$((sum_n + n))
done
printf '%-11s %8.1f | %8s %8s %9s | %8s %8s %9s\n' all "$(awk -v n="$sum_n" 'BEGIN{print n/1048576}')" \
  "$(ms "$sum_od")" "$(ms "$sum_gd")" "$(ratio "$sum_od" "$sum_gd")" \
  "$(ms "$sum_oi")" "$(ms "$sum_gi")" "$(ratio "$sum_oi" "$sum_gi")"
echo "each of our runs includes starting gzip_bench and loading libzephane.so:" \
  "$(ms "$(best_of "$bench" start)") ms"
echo "inflate aim: ours/gzip at most 1.00 -> $(awk -v a="$sum_oi" -v b="$sum_gi" 'BEGIN { print (a <= b) ? "met" : "NOT met" }')"
