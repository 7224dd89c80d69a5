# What the update benchmarks share, sourced from the repository's folder by their scripts:
#   bench_start NAME [--keep]   builds zpmake and zpupdate (the release build without the window, in
#                               build/release as the demo's), sets zpmake, zpupdate and work (a
#                               fresh folder, removed at exit unless --keep) and stops the nginx
#                               of nginx_pid at exit
#   build_baseline REV INDEX    builds REV's zpupdate in a worktree of the work folder (removed at
#                               exit) and sets baseline_program to it, so that a change is timed
#                               against what it replaced in the same run
#   generate FOLDER FILES TOTAL_MIB [BIG_MIB]
#                               writes FILES files of about TOTAL_MIB MiB in all (or, with
#                               BIG_MIB, one file of that size)
. scripts/serve.sh

bench_start() {
  keep=0
  [ "${2:-}" = "--keep" ] && keep=1
  cmake --preset release-headless >/dev/null
  cmake --build --preset release-headless --target zpmake zpupdate >/dev/null
  zpmake=$PWD/build/release/bin/zpmake
  zpupdate=$PWD/build/release/bin/zpupdate
  work=$(mktemp -d "/tmp/zp-bench-$1-XXXXXX")
  nginx_pid=
  trap bench_cleanup EXIT
}

baseline_trees=()
build_baseline() {  # REV INDEX
  local tree=$work/baseline-src-$2
  git worktree add -q --detach "$tree" "$1"
  baseline_trees+=("$tree")
  (cd "$tree" && cmake --preset release-headless -B "$work/baseline-build-$2" >/dev/null &&
    cmake --build "$work/baseline-build-$2" --target zpupdate >/dev/null)
  baseline_program=$work/baseline-build-$2/bin/zpupdate
}

bench_cleanup() {
  for tree in "${baseline_trees[@]}"; do git worktree remove --force "$tree" 2>/dev/null || true; done
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}

# A realistic mix: mostly incompressible media, some compressible text and level data, a few
# large binaries. Deterministic, so runs compare.
generate() {  # FOLDER FILES TOTAL_MIB [BIG_MIB]
  python3 - "$@" <<'PY'
import os, random, sys
out, files, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 20
big = int(sys.argv[4]) << 20 if len(sys.argv) > 4 else 0
rng = random.Random(600)
sizes = []
if big:
    sizes = [big]
else:
    large = [24 << 20, 16 << 20, 12 << 20, 8 << 20]
    rest = total - sum(large)
    weights = [rng.paretovariate(1.2) for _ in range(files - len(large))]
    scale = rest / sum(weights)
    sizes = large + [max(1, int(w * scale)) for w in weights]
line = b"entity spawn trigger light path script waypoint sound region\n"
for i, n in enumerate(sizes):
    kind = i % 10
    sub = ("media", "media", "media", "media", "media", "media", "text", "levels", "bin", "media")[kind]
    path = os.path.join(out, sub, f"d{i % 40:02d}", f"f{i:04d}.dat")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if sub in ("text", "levels"):
            f.write((line * (n // len(line) + 1))[:n])
        else:
            while n > 0:
                k = min(n, 8 << 20)
                f.write(rng.randbytes(k))
                n -= k
PY
}
