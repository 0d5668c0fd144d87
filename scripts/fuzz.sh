#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each on its
# corpus (tests/fuzz/corpus/NAME) for FUZZ_SECONDS seconds. New inputs found
# are kept in the corpus folder; any crash, leak or report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DCARD_FUZZ=ON -DCARD_DESKTOP=OFF -DCARD_TESTS=OFF
shopt -s nullglob
ran=0
for bin in build-fuzz/bin/fuzz_*; do
  name=$(basename "$bin")
  corpus=tests/fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "-- $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/ "$corpus" 2>"build-fuzz/$name.log" ||
    { tail -60 "build-fuzz/$name.log" >&2; echo "fuzz: $name failed" >&2; exit 1; }
  grep -E '^stat::number_of_executed_runs' "build-fuzz/$name.log" || true
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran clean"
