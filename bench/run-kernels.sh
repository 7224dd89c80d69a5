#!/usr/bin/env bash
# Kernel benchmarks of the runtime library: MD5 of a 256 MiB file through libzephane beside
# md5sum on the same file in the same run, then the MD5 and queue microbenchmarks, and what one
# hand-over between the main loop and a worker costs the main loop on this machine.
# Usage: bench/run-kernels.sh [build folder, default build/bench]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build/bench}")"

# The "bench" preset's configuration, in its own folder unless another is named.
(cd "$root" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" --target md5_bench queue_bench wake_bench -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
data="$work/kernel-256MiB.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$data"
cat "$data" >/dev/null  # both tools then read from the page cache

# One run of a command: "wall cpu" in seconds (cpu = user + system); its output goes to $work/out.
measure() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" >"$work/out" 2>/dev/null; } 2>"$work/time"
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$work/time"
}

# The two tools alternate, five rounds each, so that a busy machine slows both alike; the best
# round of each counts.
lib_wall=999999; lib_cpu=999999; ref_wall=999999; ref_cpu=999999
for _ in 1 2 3 4 5; do
  read -r wall cpu < <(measure "$build/bin/md5_bench" --digest "$data")
  lib_digest=$(tr 'A-F' 'a-f' <"$work/out")
  lib_wall=$(awk -v a="$lib_wall" -v b="$wall" 'BEGIN { print (b < a ? b : a) }')
  lib_cpu=$(awk -v a="$lib_cpu" -v b="$cpu" 'BEGIN { print (b < a ? b : a) }')
  read -r wall cpu < <(measure md5sum "$data")
  ref_digest=$(cut -d' ' -f1 <"$work/out")
  ref_wall=$(awk -v a="$ref_wall" -v b="$wall" 'BEGIN { print (b < a ? b : a) }')
  ref_cpu=$(awk -v a="$ref_cpu" -v b="$cpu" 'BEGIN { print (b < a ? b : a) }')
done

if [[ "$lib_digest" != "$ref_digest" ]]; then
  echo "MD5 MISMATCH: libzephane $lib_digest, md5sum $ref_digest" >&2
  exit 1
fi
awk -v lw="$lib_wall" -v lc="$lib_cpu" -v rw="$ref_wall" -v rc="$ref_cpu" 'BEGIN {
  printf "MD5 of one 256 MiB file (best of 5 alternating runs each; digests equal)\n"
  printf "                             wall s    MiB/s    cpu s\n"
  printf "  libzephane zp_md5_of_file %7.3f  %7.1f  %7.3f\n", lw, 256 / lw, lc
  printf "  md5sum                    %7.3f  %7.1f  %7.3f\n", rw, 256 / rw, rc
  printf "  ratio libzephane / md5sum: wall %.2f, cpu %.2f  (aim: at most 1.30)\n", lw / rw, lc / rc
}'
echo

"$build/bin/md5_bench" --benchmark_min_time=0.2
echo
"$build/bin/queue_bench" --benchmark_min_time=0.2
echo
"$build/bin/wake_bench" --benchmark_min_time=0.2
