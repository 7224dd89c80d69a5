#!/usr/bin/env bash
# Checking an installation: makes a release of about 600 MiB in 2,000 files with zpmake, installs
# it with zpupdate from nginx on 127.0.0.1 and, in the same run, times
#   - zpupdate --verify over the installation (every file read and digested, on all cores),
#   - md5sum over the same files (one process, as a user would check them),
# and prints the ratio (the aim: at most 0.6 times md5sum's time on two cores). It then installs
# a release of 50,000 small files and reports what the per-update check that each recorded file
# is in place with its size costs (the engine's "in place check" line; the aim: under 0.2 s), and
# the time and peak memory of zpupdate --verify over them.
#
#   bench/run-verify.sh [--keep]     (--keep leaves the work folder for a look afterwards)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_start verify "${1:-}"

mkdir -p "$work/served"
start_nginx "$work/served" "$work/nginx"
url=$served_url

publish() {  # INPUT VERSION
  cat >"$work/make.xml" <<XML
<?xml version="1.0"?>
<Make>
	<Pair key="Input" value="$1/"/>
	<Pair key="Output" value="$work/served/"/>
	<Pair key="Remote" value="package.db"/>
</Make>
XML
  "$zpmake" "$work/make.xml" --release "$2" --manifest "$url" -q >/dev/null
}

now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc -l; }

echo "generating 2,000 files of about 600 MiB ..."
generate "$work/input" 2000 600
publish "$work/input" r1
(cd "$work" && "$zpupdate" -q "$url" "$work/game")
(cd "$work/input" && find . -type f | sed 's|^\./||' | sort) >"$work/files.txt"

# Both read the same files; the page cache is warm for both after one untimed pass.
(cd "$work/game" && xargs -d '\n' cat <"$work/files.txt" >/dev/null)
best() { printf '%s\n' "$@" | sort -g | head -1; }
verify_times=()
md5_times=()
for round in 1 2 3; do
  start=$(now); (cd "$work" && "$zpupdate" --verify -q "$work/game" >/dev/null); end=$(now)
  verify_times+=("$(seconds "$start" "$end")")
  start=$(now); (cd "$work/game" && xargs -d '\n' md5sum <"$work/files.txt" >/dev/null); end=$(now)
  md5_times+=("$(seconds "$start" "$end")")
done
best_verify=$(best "${verify_times[@]}")
best_md5=$(best "${md5_times[@]}")
printf '\n%-34s %10s %10s\n' "" "seconds" "x md5sum"
printf '%-34s %10.2f %10s\n' "md5sum (one process)" "$best_md5" "1.00"
printf '%-34s %10.2f %10.2f\n' "zpupdate --verify ($(nproc) cores)" "$best_verify" \
  "$(echo "$best_verify / $best_md5" | bc -l)"

echo
echo "generating 50,000 small files ..."
generate "$work/many" 50000 100
publish "$work/many" many
(cd "$work" && "$zpupdate" -q "$url" "$work/many-game")
(cd "$work" && "$zpupdate" -q "$url" "$work/many-game")
line=$(grep 'in place check' "$work/Launcher.txt" | tail -1)
echo "per-update check of 50,000 installed files: ${line#* in place check. }"
/usr/bin/time -f "%e %M" -o "$work/time.txt" "$zpupdate" --verify -q "$work/many-game" >/dev/null
read -r verify_s verify_kib <"$work/time.txt"
printf 'zpupdate --verify of 50,000 installed files: %.2f s, %.1f MiB peak\n' "$verify_s" \
  "$(echo "$verify_kib / 1024" | bc -l)"
