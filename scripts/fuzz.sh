#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (preset "fuzz", build/fuzz) and runs each for SECONDS (default 60) on top of its seeds and
# regression inputs. New inputs found go to build/fuzz/corpus/<target>/; an input that fails is
# written to build/fuzz/findings/<target>/ and the script ends non-zero. Keep such an input as
# tests/fuzz/regressions/<target>/<name> once the fault is mended: the test run replays it.
# With FUZZ_RUNS set, each target instead runs that many inputs from seed 1, so a test run
# gives the same verdict every time; exploring belongs to the timed runs.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(archive_reader gzip_inflate config_reader manifest_reader launch_reader des_decipher
           release_db_reader string_path_helpers partial_record release_statement)
fi

cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j 2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t
  findings=build/fuzz/findings/$t
  mkdir -p "$corpus" "$findings" "tests/fuzz/regressions/$t"
  # -timeout: one input may take at most 10 s (a hang is a finding); -rss_limit_mb: 1 GiB.
  if [ -n "${FUZZ_RUNS:-}" ]; then
    bound=(-runs="$FUZZ_RUNS" -seed=1)
    echo "fuzz: $t for $FUZZ_RUNS inputs"
  else
    bound=(-max_total_time="$seconds")
    echo "fuzz: $t for ${seconds}s"
  fi
  if ! build/fuzz/bin/fuzz_"$t" "${bound[@]}" -timeout=10 -rss_limit_mb=1024 \
      -max_len=16384 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "tests/fuzz/seeds/$t" "tests/fuzz/regressions/$t" 2> "build/fuzz/$t.log"; then
    tail -40 "build/fuzz/$t.log" >&2
    failed+=("$t")
  fi
  grep -E '^stat::number_of_executed_units|^Done' "build/fuzz/$t.log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]} (inputs in build/fuzz/findings/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets clean"
