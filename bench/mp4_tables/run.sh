#!/usr/bin/env bash
# Time per appended sample at 10^4, 10^5 and 10^6 samples (writer and bare
# tables). Expects the programs built in $BUILD_DIR (default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bin/bench_mp4_tables
[ -x "$bin" ] || { echo "build $bin first (cmake --build build --target bench_mp4_tables)" >&2; exit 1; }
"$bin" "${TMPDIR:-/tmp}"
