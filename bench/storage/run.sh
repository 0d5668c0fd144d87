#!/usr/bin/env bash
# Lists and reads every segment of a generated card image (sparse, made with
# the store writer) and prints segments/s and MB/s of segment data next to
# the raw read speed of the same image (dd with the reader's 3 MiB buffer).
# Both are measured warm: the image is read once beforehand, so both figures
# copy the same bytes out of the page cache and the comparison shows the
# reader's own cost; three rounds each, the best counts. Target: at least
# 80% of the raw speed.
#
# BUILD_DIR (default build) holds bin/storage_bench; CARD_MIB (default 3072)
# sizes the image; it is made in TMPDIR and removed afterwards unless
# KEEP_IMAGE=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
bin=$build/bin/storage_bench
mib=${CARD_MIB:-3072}
image=${TMPDIR:-/tmp}/storage_bench_${mib}.img
if [ ! -x "$bin" ]; then
  echo "run.sh: $bin is missing; build it: cmake --build $build --target storage_bench" >&2
  exit 2
fi
[ "${KEEP_IMAGE:-0}" = 1 ] || trap 'rm -f "$image"' EXIT
# The writer logs each cluster it fills up; only the summary is kept.
[ -f "$image" ] || "$bin" make "$image" "$mib" | grep "^made "
echo "image on disk: $(du -m "$image" | cut -f1) MiB of $mib MiB"

now() { date +%s.%N; }
raw_read() {
  local t0 t1
  t0=$(now)
  dd if="$image" of=/dev/null bs=3M status=none
  t1=$(now)
  echo "$mib $t0 $t1" | awk '{ printf "%.1f", $1 * 1.048576 / ($3 - $2) }'
}
raw_read > /dev/null  # warm the page cache
# Three rounds, raw and reader taking turns; the best of each is compared.
raw_best=0 data_best=0
for round in 1 2 3; do
  raw=$(raw_read)
  out=$("$bin" read "$image")
  data=$(echo "$out" | awk '/^data_mb_per_s/ { print $2 }')
  [ "$round" = 1 ] && echo "$out"
  echo "round $round: raw_mb_per_s $raw, reader data_mb_per_s $data"
  raw_best=$(echo "$raw $raw_best" | awk '{ print ($1 > $2) ? $1 : $2 }')
  data_best=$(echo "$data $data_best" | awk '{ print ($1 > $2) ? $1 : $2 }')
done
echo "best: raw_mb_per_s $raw_best, reader data_mb_per_s $data_best"
echo "$data_best $raw_best" | awk '{ printf "reader_vs_raw %.0f%% (target 80%%)\n", 100 * $1 / $2 }'
