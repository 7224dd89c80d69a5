#!/usr/bin/env bash
# Whole-update benchmark: makes a release of about 600 MiB in 2,000 files with zpmake, serves it
# with nginx on 127.0.0.1 and, in the same run, times
#   - zpupdate (maxRunDownload 8) into an empty folder, with the old and with the new main loop,
#     on every processor and (on a larger machine) on two, each the best of three rounds,
#   - aria2c -j8 fetching the same package files from the same server (download only),
#   - the two-core CPU floor of the same work, from its parts measured one by one: receiving the
#     packages (one curl process, one connection), their MD5 (md5sum), inflating them (igzip -d)
#     and writing the files; their CPU seconds summed and halved,
#   - an update of the installed folder with nothing to do,
#   - the new loop with the release's signature checked (--trusted-key: the statement, and the
#     SHA-256 of every package as it arrives) against the same loop without, best of three each,
# and prints the ratios, the main loop's CPU time and sleeps and zpupdate's peak memory. It then
# checks that peak memory stays flat when the largest package grows (one 32 MiB file against one
# 256 MiB file).
#
# With --against REV (repeatable) it also times REV's zpupdate (new loop) in the same run, built in
# a worktree of its own, so a change is compared with what it replaced rather than with an older
# log.
#
#   bench/run-update.sh [--keep] [--against REV]... [--rounds N]
#     --keep      leaves the work folder for a look
#     --rounds N  how many times each zpupdate row is timed, the best counting (3 unless given)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
keep_flag=
against=()
rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep_flag=--keep ;;
    --against) against+=("$2"); shift ;;
    --rounds) rounds=$2; shift ;;
    *) echo "usage: bench/run-update.sh [--keep] [--against REV]... [--rounds N]" >&2; exit 2 ;;
  esac
  shift
done
bench_start update "$keep_flag"

baselines=()
for ((i = 0; i < ${#against[@]}; i++)); do
  build_baseline "${against[$i]}" "$i"
  baselines+=("$baseline_program")
done

# nginx on a free port of 127.0.0.1 serving $1; sets url.
serve() {
  start_nginx "$1" "$work/nginx"
  url=$served_url
}

make_release() {  # INPUT OUTPUT VERSION
  cat >"$work/make.xml" <<XML
<?xml version="1.0"?>
<Make>
	<Pair key="Input" value="$1/"/>
	<Pair key="Output" value="$2/"/>
	<Pair key="Remote" value="package.db"/>
	<Pair key="Require" value="require.pak"/>
	<Pair key="maxRunDownload" value="8"/>
	<Filter step="require" type="include" kind="path" value="/bin/d00/"/>
</Make>
XML
  "$zpmake" "$work/make.xml" --version "$3" --manifest "$url" --sign "$work/bench.key" >/dev/null 2>&1
}

now() { date +%s.%N; }

# Runs zpupdate into a fresh folder; prints "seconds peak_kib cpu_seconds sleeps" (sleeps: how
# often the main loop slept waiting for a worker, "-" from a zpupdate that does not tell).
# With CORES ("0,1"), zpupdate runs on those processors only (nginx still on any).
time_zpupdate() {  # LOOP_FLAG [PROGRAM] [CORES]
  local dest=$work/install-$RANDOM program=${2:-$zpupdate} pin=()
  [ -n "${3:-}" ] && pin=(taskset -c "$3")
  rm -rf "$dest"
  sync  # what the last run wrote or removed is not this one's to wait for
  (cd "$work" && /usr/bin/time -f "%M" -o "$work/time.txt" "${pin[@]}" "$program" "$url" "$dest" $1 --stats \
    >"$work/stats.txt" 2>"$work/zpupdate.err") &
  local start end
  start=$(now)
  wait $!
  end=$(now)
  local cpu sleeps
  cpu=$(sed -n 's/main-loop-cpu-seconds=//p' "$work/stats.txt")
  sleeps=$(sed -n 's/main-loop-sleeps=//p' "$work/stats.txt")
  echo "$(echo "$end - $start" | bc -l) $(tail -1 "$work/time.txt") $cpu ${sleeps:--}"
  rm -rf "$dest"
}

echo "generating 2,000 files of about 600 MiB ..."
generate "$work/input" 2000 600
echo "making the release with zpmake ..."
public_key=$("$zpmake" --keygen "$work/bench.key")
mkdir -p "$work/served"
serve "$work/served"
make_release "$work/input" "$work/served" bench
packages=$(ls "$work/served/bench" | grep -c '\.pkg$')
bytes=$(du -sb "$work/served/bench" | cut -f1)
echo "release: $packages packages, $((bytes >> 20)) MiB on the server"

ls "$work/served/bench" | grep '\.pkg$' | sed "s|^|${url}bench/|" >"$work/urls.txt"
time_aria() {
  rm -rf "$work/aria"
  sync
  local start end
  start=$(now)
  # Tuned for a local server: no asynchronous name look-ups, no preallocation, no session file.
  aria2c -q -j8 -x1 -s1 --no-conf=true --file-allocation=none --async-dns=false \
    --disable-ipv6=true --summary-interval=0 --optimize-concurrent-downloads=false \
    --remote-time=false --auto-save-interval=0 --auto-file-renaming=false --allow-overwrite=true \
    -d "$work/aria" -i "$work/urls.txt"
  end=$(now)
  echo "$end - $start" | bc -l
  rm -rf "$work/aria"
}

aria=$(time_aria)
# Untimed: the first install after a large removal ran a third slower, whichever program it was.
time_zpupdate "--new-loop" >/dev/null
# What is timed: "name|loop flag|program|processors" each. On a larger machine also on two
# processors, the size of the machines the aims were set on: there a woken thread mostly shares
# a busy processor, and the main loop's share is smaller than where each hand-over wakes an idle
# one.
configs=("zpupdate, old loop||$zpupdate|" "zpupdate, new loop|--new-loop|$zpupdate|")
for ((i = 0; i < ${#baselines[@]}; i++)); do
  configs+=("${against[$i]:0:12}, new loop|--new-loop|${baselines[$i]}|")
done
if [ "$(nproc)" -gt 2 ]; then
  configs+=("old loop, two processors||$zpupdate|0,1" "new loop, two processors|--new-loop|$zpupdate|0,1")
  for ((i = 0; i < ${#baselines[@]}; i++)); do
    configs+=("${against[$i]:0:12}, two processors|--new-loop|${baselines[$i]}|0,1")
  done
fi
# Each row is the best of the rounds, the configurations taking turns in each, with that run's
# main loop figures; its peak memory is the largest of the rounds.
declare -A best peak
for ((r = 0; r < rounds; r++)); do
  for config in "${configs[@]}"; do
    IFS='|' read -r name flag program cores <<<"$config"
    read -r s kib cpu sleeps < <(time_zpupdate "$flag" "$program" "$cores")
    if [ -z "${best[$name]:-}" ] || [ "$(echo "$s < ${best[$name]%%:*}" | bc -l)" = 1 ]; then
      best[$name]="$s:$cpu:$sleeps"
    fi
    [ "${peak[$name]:-0}" -lt "$kib" ] && peak[$name]=$kib
  done
done
rows=()
for config in "${configs[@]}"; do
  name=${config%%|*}
  IFS=: read -r s cpu sleeps <<<"${best[$name]}"
  rows+=("$name:$s:${peak[$name]}:$cpu:$sleeps")
done
aria2=$(time_aria)
aria=$(echo "if ($aria2 < $aria) $aria2 else $aria" | bc -l)

# The floor: the CPU the work itself takes, spread over two cores.
cpu_of() {  # COMMAND...: user + system seconds of the command
  /usr/bin/time -f "%U %S" -o "$work/cpu.txt" "$@" >/dev/null
  awk '{print $1 + $2}' "$work/cpu.txt"
}
awk -v base="${url}bench/" '{sub(".*/", ""); print "url = \"" base $0 "\"\noutput = \"/dev/null\""}' \
  "$work/urls.txt" >"$work/curl.conf"
receive_cpu=$(cpu_of curl -s --fail -K "$work/curl.conf")
packages_list=$work/packages.txt
ls "$work/served/bench"/*.pkg >"$packages_list"
md5_cpu=$(cpu_of sh -c "xargs -d '\n' md5sum <'$packages_list'")
inflate_cpu=$(cpu_of sh -c "xargs -d '\n' cat <'$packages_list' | igzip -dc")
cat_cpu=$(cpu_of sh -c "xargs -d '\n' cat <'$packages_list'")
inflate_cpu=$(echo "$inflate_cpu - $cat_cpu" | bc -l)  # igzip's own share, not cat's
write_cpu=$(cpu_of python3 - "$work/input" "$work/written" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
block = bytes(1 << 20)
for top, _, names in os.walk(src):
    for name in names:
        size = os.path.getsize(os.path.join(top, name))
        out = os.path.join(dst, os.path.relpath(top, src), name)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "wb") as f:
            while size > 0:
                f.write(block[:min(size, len(block))])
                size -= len(block)
PY
)
rm -rf "$work/written"
floor=$(echo "($receive_cpu + $md5_cpu + $inflate_cpu + $write_cpu) / 2" | bc -l)

# Nothing to do: an installed folder checked again.
nothing_dest=$work/install-nothing
(cd "$work" && "$zpupdate" -q --new-loop "$url" "$nothing_dest")
nothing_start=$(now)
(cd "$work" && "$zpupdate" -q --new-loop "$url" "$nothing_dest")
nothing_end=$(now)
nothing_s=$(echo "$nothing_end - $nothing_start" | bc -l)
rm -rf "$nothing_dest"

# Signed against unsigned, taking turns so that both see the same machine; the best of three.
best() { echo "if ($1 < $2) $1 else $2" | bc -l; }
plain_s=999 signed_s=999
for round in 1 2 3; do
  read -r s kib cpu sleeps < <(time_zpupdate "--new-loop")
  plain_s=$(best "$s" "$plain_s")
  read -r s kib cpu sleeps < <(time_zpupdate "--new-loop --trusted-key $public_key")
  grep -q "not authenticated" "$work/zpupdate.err" && { echo "the signed run was not authenticated" >&2; exit 1; }
  signed_s=$(best "$s" "$signed_s")
done

# The main loop sleeps until a worker reports, and each sleep costs it a wake: bench/wake_bench
# measures what one costs on this machine.
printf '\n%-28s %10s %10s %14s %8s %12s\n' "" "seconds" "x aria2c" "main loop CPU" "sleeps" \
  "peak MiB"
printf '%-28s %10.2f %10s %14s %8s %12s\n' "aria2c -j8 (download only)" "$aria" "1.00" "-" "-" "-"
for row in "${rows[@]}"; do
  IFS=: read -r name s kib cpu sleeps <<<"$row"
  printf '%-28s %10.2f %10.2f %9.3f s %3.1f%% %8s %12.1f\n' "$name" "$s" \
    "$(echo "$s / $aria" | bc -l)" "$cpu" "$(echo "100 * $cpu / $s" | bc -l)" "$sleeps" \
    "$(echo "$kib / 1024" | bc -l)"
done

printf '\ntwo-core CPU floor: %.2f s (receive %.2f, MD5 %.2f, inflate %.2f, write %.2f CPU s); new loop, best of 3: %.3f x the floor\n' \
  "$floor" "$receive_cpu" "$md5_cpu" "$inflate_cpu" "$write_cpu" "$(echo "$plain_s / $floor" | bc -l)"
printf 'update with nothing to do: %.3f s\n' "$nothing_s"
printf '\nsigned release (new loop, best of 3): %.2f s checked, %.2f s unchecked: %.3f x\n' \
  "$signed_s" "$plain_s" "$(echo "$signed_s / $plain_s" | bc -l)"

echo
echo "peak memory against the largest package (new loop):"
for big in 32 256; do
  rm -rf "$work/input-big" "$work/served/big$big"
  generate "$work/input-big" 1 0 "$big"
  make_release "$work/input-big" "$work/served" "big$big"
  read -r s kib cpu sleeps < <(time_zpupdate "--new-loop")
  printf '  one %3d MiB file: %6.1f MiB peak, %.2f s\n' "$big" "$(echo "$kib / 1024" | bc -l)" "$s"
done
