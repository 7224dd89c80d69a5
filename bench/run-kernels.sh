#!/usr/bin/env bash
# Kernel benchmarks of the runtime library: MD5 of a 256 MiB file through libzephane beside
# md5sum on the same file in the same run, then the MD5 and queue microbenchmarks.
# Usage: bench/run-kernels.sh [build folder, default build/bench]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZP_BUILD_BENCH=ON \
  -DZP_BUILD_TESTS=OFF -DZP_BUILD_LAUNCHER=OFF -DZP_SANITIZE= >/dev/null
cmake --build "$build" --target md5_bench queue_bench -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
data="$work/kernel-256MiB.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$data"
cat "$data" >/dev/null  # both tools then read from the page cache

now() { date +%s%N; }

# Best of three runs, in seconds; the command's output goes to $work/out.
best_of_three() {
  local best="" start end t
  for _ in 1 2 3; do
    start=$(now)
    "$@" >"$work/out"
    end=$(now)
    t=$((end - start))
    if [[ -z "$best" || $t -lt $best ]]; then best=$t; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

lib_time=$(best_of_three "$build/bin/md5_bench" --digest "$data")
lib_digest=$(tr 'A-F' 'a-f' <"$work/out")
ref_time=$(best_of_three md5sum "$data")
ref_digest=$(cut -d' ' -f1 <"$work/out")

if [[ "$lib_digest" != "$ref_digest" ]]; then
  echo "MD5 MISMATCH: libzephane $lib_digest, md5sum $ref_digest" >&2
  exit 1
fi
awk -v lib="$lib_time" -v ref="$ref_time" 'BEGIN {
  printf "MD5 of 256 MiB (best of 3, digests equal)\n"
  printf "  libzephane zp_md5_of_file  %7.3f s  %7.1f MiB/s\n", lib, 256 / lib
  printf "  md5sum                     %7.3f s  %7.1f MiB/s\n", ref, 256 / ref
  printf "  ratio libzephane / md5sum  %7.2f  (aim: at most 1.30)\n", lib / ref
}'
echo

"$build/bin/md5_bench" --benchmark_min_time=0.2
echo
"$build/bin/queue_bench" --benchmark_min_time=0.2
