#!/usr/bin/env bash
# A one-hour selection against the whole card: bytes read from the card
# (as `mcard export` reports them) and wall time, for a card of HOURS
# (default 6) one-hour recordings of one camera with 10-minute pauses, in
# 1-minute segments of 320x180 H.264 at 10 fps with AAC. The selection,
# --from 10:00 --to 11:00 (UTC), overlaps two recordings. Target: the
# selection reads about its own bytes (the store's survey and the segment
# indexes on top), not the card's.
#
# BUILD_DIR (default build) holds bin/mcard and bin/mkcard. The card is
# kept in BUILD_DIR/bench-export/ and made again only when missing.
set -euo pipefail
hours=${HOURS:-6}
. "$(dirname "$0")/common.sh"
card=$cache/select-$hours.img
make_card "$card" "$hours hours of recordings" --camera 12345678 --recordings "$hours" --length 3600 --segment 60 \
  --gap 600 --picture 320x180 --fps 10 --card-size $((hours * 160 + 256)) --cluster-size 64
export TZ=UTC

# run NAME ARGS...: one export; prints MB read, MB selected, seconds.
run() {
  local name=$1 t0 t1
  shift
  t0=$(date +%s.%N)
  "$build/bin/mcard" export --out "$work/$name" --card "$card" --read-only "$@" >"$work/$name.out" 2>/dev/null
  t1=$(date +%s.%N)
  awk -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
    '/^Read / { printf "%s %s %.2f\n", $2, $8, t }' "$work/$name.out"
  rm -rf "${work:?}/$name"
}

read -r whole_read whole_sel whole_s < <(run whole)
read -r hour_read hour_sel hour_s < <(run hour --from "2024-03-05 10:00" --to "2024-03-05 11:00")
printf 'whole card : read %8.1f MB for %8.1f MB of recordings in %6.2f s\n' "$whole_read" "$whole_sel" "$whole_s"
printf 'one hour   : read %8.1f MB for %8.1f MB of recordings in %6.2f s\n' "$hour_read" "$hour_sel" "$hour_s"
awk -v h="$hour_read" -v w="$whole_read" -v s="$hour_sel" \
  'BEGIN { printf "one hour reads %.1f%% of the whole card'"'"'s bytes; %.2f MB beyond its own recordings\n", 100 * h / w, h - s }'
