#!/usr/bin/env bash
# Many small files: releases of 5,000 and of 50,000 files of 1 to 8 KiB, made with zpmake and
# served by nginx on 127.0.0.1. For each, in the same run, times
#   - zpupdate (new loop) installing it into an empty folder, and its peak memory,
#   - zpupdate again on the installed folder (nothing to do),
#   - the same bytes fetched the plain way: one curl process getting every package over one
#     connection, then gzip -d of them all,
# and prints the ratios (the aims: a full install at most 0.5 times curl and gzip together, an
# update with nothing to do under a second) and how each figure grows from 5,000 to 50,000
# files (linear: at most 12 times).
#
#   bench/run-scale.sh [--keep]     (--keep leaves the work folder for a look afterwards)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_start scale "${1:-}"

mkdir -p "$work/served"
start_nginx "$work/served" "$work/nginx"
url=$served_url

now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc -l; }

small_files() {  # FOLDER COUNT: files of 1 to 8 KiB, half of them text, half noise
  python3 - "$@" <<'PY'
import os, random, sys
out, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(count)
line = b"entity spawn trigger light path script waypoint sound region\n"
for i in range(count):
    n = rng.randint(1024, 8192)
    path = os.path.join(out, f"d{i % 100:02d}", f"s{i // 100:03d}", f"f{i:05d}.dat")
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

declare -A install noop plain peak
for files in 5000 50000; do
  echo "generating and publishing $files files ..."
  small_files "$work/in$files" "$files"
  publish "$work/in$files" "r$files"
  read -r curl_s gzip_s < <(plain_way "r$files")
  plain[$files]=$(echo "$curl_s + $gzip_s" | bc -l)
  dest=$work/game$files
  start=$(now)
  (cd "$work" && /usr/bin/time -f "%M" -o "$work/time.txt" "$zpupdate" -q --new-loop "$url" "$dest")
  end=$(now)
  install[$files]=$(seconds "$start" "$end")
  peak[$files]=$(tail -1 "$work/time.txt")
  start=$(now)
  (cd "$work" && "$zpupdate" -q --new-loop "$url" "$dest")
  end=$(now)
  noop[$files]=$(seconds "$start" "$end")
  printf '  curl %.2f s + gzip -d %.2f s\n' "$curl_s" "$gzip_s"
  rm -rf "$work/plain"
done

printf '\n%-8s %12s %12s %10s %12s %10s\n' files "install s" "curl+gzip s" ratio "nothing s" "peak MiB"
for files in 5000 50000; do
  printf '%-8s %12.2f %12.2f %10.2f %12.2f %10.1f\n' "$files" "${install[$files]}" \
    "${plain[$files]}" "$(echo "${install[$files]} / ${plain[$files]}" | bc -l)" \
    "${noop[$files]}" "$(echo "${peak[$files]} / 1024" | bc -l)"
done
printf '\ngrowth from 5,000 to 50,000 files: install %.1f x, nothing to do %.1f x\n' \
  "$(echo "${install[50000]} / ${install[5000]}" | bc -l)" "$(echo "${noop[50000]} / ${noop[5000]}" | bc -l)"
