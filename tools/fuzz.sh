#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UBSan) in build-fuzz and runs each on its corpus for a bounded time.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGET names (default every one:
# fuzz_exchange_file fuzz_call fuzz_mat_file fuzz_image fuzz_indexing fuzz_expression). FUZZ_JOBS above 1
# runs the targets side by side instead of one after another. The corpus grows in build-fuzz/corpus/,
# seeded from build-fuzz/seeds/; an input that fails is kept in
# build-fuzz/findings/ and the script exits 1 with the end of its log.
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
TARGETS=${*:-"fuzz_exchange_file fuzz_call fuzz_mat_file fuzz_image fuzz_indexing fuzz_expression"}
JOBS=$(nproc 2>/dev/null || echo 2)
FUZZ_JOBS=${FUZZ_JOBS:-1}
OUT=$(pwd)/build-fuzz

mkdir -p "$OUT"
CC=clang CXX=clang++ cmake -S . -B "$OUT" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWD_FUZZ=ON \
  -DWD_TESTS=OFF -DWD_BENCH=OFF -DWD_OCTAVE=OFF >"$OUT/configure.log"
# shellcheck disable=SC2086
if ! cmake --build "$OUT" -j"$JOBS" --target fuzz_seeds $TARGETS >"$OUT/build.log" 2>&1; then
  tail -n 40 "$OUT/build.log"
  exit 1
fi
rm -rf "$OUT/seeds"
"$OUT/bin/fuzz_seeds" "$OUT/seeds"
mkdir -p "$OUT/findings" "$OUT/logs"

run_one() {
  t=$1
  mkdir -p "$OUT/corpus/$t"
  # Each target works in a private folder of its own under TMPDIR.
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
      LSAN_OPTIONS=suppressions="$PWD/fuzz/lsan.supp" \
      "$OUT/bin/$t" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2560 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$OUT/findings/$t-" \
      "$OUT/corpus/$t" "$OUT/seeds/$t" >"$OUT/logs/$t.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/logs/$t.log")
    cov=$(grep -o 'cov: [0-9]*' "$OUT/logs/$t.log" | tail -1)
    echo "$t: clean, $runs runs, $cov, corpus $(ls "$OUT/corpus/$t" | wc -l) inputs"
  else
    echo "$t: FAILED (log: $OUT/logs/$t.log)"
    tail -n 40 "$OUT/logs/$t.log"
    return 1
  fi
}

status=0
if [ "$FUZZ_JOBS" -gt 1 ]; then
  pids=""
  for t in $TARGETS; do
    run_one "$t" &
    pids="$pids $!"
  done
  for p in $pids; do wait "$p" || status=1; done
else
  for t in $TARGETS; do run_one "$t" || status=1; done
fi
exit $status
