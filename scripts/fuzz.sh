#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each on its
# seed corpus (tests/fuzz/corpus/NAME) for FUZZ_SECONDS seconds. New inputs
# go to build-fuzz/corpus/NAME, so the seeds stay as committed; any crash,
# leak or report fails the run. The log is silenced: failures are reported by
# the sanitizers and the fuzzer, and a busy log would only slow the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DCARD_FUZZ=ON -DCARD_DESKTOP=OFF -DCARD_TESTS=OFF
shopt -s nullglob
ran=0
for bin in build-fuzz/bin/fuzz_*; do
  name=$(basename "$bin")
  seeds=tests/fuzz/corpus/$name
  found=build-fuzz/corpus/$name
  mkdir -p "$seeds" "$found"
  echo "-- $name for ${seconds}s"
  printf_ex_level=0 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/ "$found" "$seeds" >"build-fuzz/$name.log" 2>&1 ||
    { tail -60 "build-fuzz/$name.log" >&2; echo "fuzz: $name failed" >&2; exit 1; }
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "build-fuzz/$name.log" || true
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran clean"
