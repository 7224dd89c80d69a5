#!/usr/bin/env bash
# Many small files: releases of 5,000 and of 50,000 files of 1 to 8 KiB, made with zpmake and
# served by nginx on 127.0.0.1. For each, in the same run, times
#   - zpupdate (new loop) installing it into an empty folder, and its peak memory,
#   - zpupdate again on the installed folder (nothing to do), and its peak memory,
#   - the same bytes fetched the plain way: one curl process getting every package over one
#     connection, then gzip -d of them all,
# and prints the ratios (the aims: a full install at most 0.5 times curl and gzip together, an
# update with nothing to do under a second) and how each figure grows from 5,000 to 50,000
# files (linear: at most 12 times). Each time is the best of a few rounds, the programs taking
# turns in each, so that a busy moment of the machine does not decide a figure; a peak memory
# is the largest of the rounds.
#
#   bench/run-scale.sh [--keep] [--memory] [--against REV] [--files-per-folder N] [--rounds N]
#     --keep         leaves the work folder for a look afterwards
#     --memory       also 200,000 files, for the peak memory of both updates (the aim: 64 MiB)
#     --against REV  also times REV's zpupdate (built in a worktree) on the same releases
#     --files-per-folder N
#                    50 unless given, as in a game's data. With 1, every file has a folder of its
#                    own, and the install times folder creation more than anything else: the
#                    plain way makes no folder at all.
#     --rounds N     3 unless given
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
keep_flag=
sizes=(5000 50000)
against=
per_folder=50
rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep_flag=--keep ;;
    --memory) sizes+=(200000) ;;
    --against) against=$2; shift ;;
    --files-per-folder) per_folder=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    *) echo "usage: bench/run-scale.sh [--keep] [--memory] [--against REV] [--files-per-folder N]" \
         "[--rounds N]" >&2
       exit 2 ;;
  esac
  shift
done
bench_start scale "$keep_flag"
programs=("$zpupdate")
names=(HEAD)
if [ -n "$against" ]; then
  build_baseline "$against" 0
  programs+=("$baseline_program")
  names+=("${against:0:12}")
fi

mkdir -p "$work/served"
start_nginx "$work/served" "$work/nginx"
url=$served_url

now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc -l; }
smaller() { echo "if ($1 < $2) $1 else $2" | bc -l; }
larger() { echo "if ($1 > $2) $1 else $2" | bc -l; }

# Files of 1 to 8 KiB, half of them text, half noise, per_folder to a folder (the folders spread
# over 100 top folders).
small_files() {  # FOLDER COUNT
  python3 - "$@" "$per_folder" <<'PY'
import os, random, sys
out, count, per_folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(count)
line = b"entity spawn trigger light path script waypoint sound region\n"
for i in range(count):
    n = rng.randint(1024, 8192)
    folder = i // per_folder
    path = os.path.join(out, f"d{folder % 100:02d}", f"s{folder // 100:03d}", f"f{i:06d}.dat")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write((line * (n // len(line) + 1))[:n] if i % 2 else rng.randbytes(n))
PY
}

publish() {  # INPUT VERSION
  cat >"$work/make.xml" <<XML
<?xml version="1.0"?>
<Make>
	<Pair key="Input" value="$1/"/>
	<Pair key="Output" value="$work/served/"/>
	<Pair key="Remote" value="package.db"/>
	<Pair key="maxRunDownload" value="8"/>
</Make>
XML
  "$zpmake" "$work/make.xml" --release "$2" --manifest "$url" -q >/dev/null
}

# One curl process, one connection, every package; then every package through gzip -d.
plain_way() {  # VERSION
  rm -rf "$work/plain" && mkdir -p "$work/plain"
  ls "$work/served/$1" | grep '\.pkg$' |
    awk -v base="${url}$1/" -v out="$work/plain/" '{print "url = \"" base $0 "\"\noutput = \"" out $0 "\""}' \
    >"$work/curl.conf"
  local start mid end
  start=$(now)
  curl -s --fail -K "$work/curl.conf"
  mid=$(now)
  find "$work/plain" -name '*.pkg' -print0 | xargs -0 cat | gzip -dc >/dev/null
  end=$(now)
  echo "$(seconds "$start" "$mid") $(seconds "$mid" "$end")"
}

# Runs zpupdate PROGRAM (new loop) on URL into DEST; prints "seconds peak_kib".
run_update() {  # PROGRAM DEST
  local start end
  sync  # what the last run wrote or removed is not this one's to wait for
  start=$(now)
  (cd "$work" && /usr/bin/time -f "%M" -o "$work/time.txt" "$1" -q --new-loop "$url" "$2")
  end=$(now)
  echo "$(seconds "$start" "$end") $(tail -1 "$work/time.txt")"
}

declare -A install noop plain peak noopPeak
for files in "${sizes[@]}"; do
  echo "generating and publishing $files files ..."
  small_files "$work/in$files" "$files"
  publish "$work/in$files" "r$files"
  best_curl=999999 best_gzip=999999
  for ((r = 0; r < rounds; r++)); do
    read -r curl_s gzip_s < <(plain_way "r$files")
    best_curl=$(smaller "$curl_s" "$best_curl")
    best_gzip=$(smaller "$gzip_s" "$best_gzip")
  done
  plain[$files]=$(echo "$best_curl + $best_gzip" | bc -l)
  printf '  curl %.2f s + gzip -d %.2f s (best of %d)\n' "$best_curl" "$best_gzip" "$rounds"
  rm -rf "$work/plain"
  # Untimed: the first install after a large removal ran a third slower, whichever program it was.
  run_update "${programs[0]}" "$work/warm-up" >/dev/null
  rm -rf "$work/warm-up"
  for ((p = 0; p < ${#programs[@]}; p++)); do
    install[$files,$p]=999999 noop[$files,$p]=999999 peak[$files,$p]=0 noopPeak[$files,$p]=0
  done
  for ((r = 0; r < rounds; r++)); do
    for ((p = 0; p < ${#programs[@]}; p++)); do
      dest=$work/game$files-$p
      read -r s kib < <(run_update "${programs[$p]}" "$dest")
      install[$files,$p]=$(smaller "$s" "${install[$files,$p]}")
      peak[$files,$p]=$(larger "$kib" "${peak[$files,$p]}")
      read -r s kib < <(run_update "${programs[$p]}" "$dest")
      noop[$files,$p]=$(smaller "$s" "${noop[$files,$p]}")
      noopPeak[$files,$p]=$(larger "$kib" "${noopPeak[$files,$p]}")
      rm -rf "$dest"
    done
  done
  rm -rf "$work/in$files"
done

mib() { echo "$1 / 1024" | bc -l; }
for ((p = 0; p < ${#programs[@]}; p++)); do
  printf '\n%s\n%-8s %10s %12s %7s %10s %11s %11s\n' "${names[$p]}:" files "install s" \
    "curl+gzip s" ratio "nothing s" "peak MiB" "nothing MiB"
  for files in "${sizes[@]}"; do
    printf '%-8s %10.2f %12.2f %7.2f %10.2f %11.1f %11.1f\n' "$files" "${install[$files,$p]}" \
      "${plain[$files]}" "$(echo "${install[$files,$p]} / ${plain[$files]}" | bc -l)" \
      "${noop[$files,$p]}" "$(mib "${peak[$files,$p]}")" "$(mib "${noopPeak[$files,$p]}")"
  done
  printf 'growth from 5,000 to 50,000 files: install %.1f x, nothing to do %.1f x\n' \
    "$(echo "${install[50000,$p]} / ${install[5000,$p]}" | bc -l)" \
    "$(echo "${noop[50000,$p]} / ${noop[5000,$p]}" | bc -l)"
done
