#!/usr/bin/env bash
# The whole test suite: a normal build, the same tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, and a bounded run of every fuzz target.
# FUZZ_SECONDS (default 60) bounds each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== build and test (release)"
bash scripts/build.sh build -DCARD_DESKTOP=ON
(cd build && ctest --output-on-failure -j2 --timeout 1800)

echo "== build and test (address + undefined behaviour sanitizers)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build-asan -DCARD_SANITIZE=ON -DCARD_DESKTOP=OFF
(cd build-asan && CARD_SANITIZED=1 ctest --output-on-failure -j2 --timeout 1800 -LE large)

echo "== fuzz"
bash scripts/fuzz.sh
