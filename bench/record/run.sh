#!/usr/bin/env bash
# The export folder's record at scale: a folder whose record lists FILES
# (default 200000) videos of a camera (a year of short motion clips),
# each a real file (hard links to a few small exported MP4s). Prints:
#   - `mcard export --new-only` of a small card (4 files, of which 2 are
#     new) into that folder: wall time and peak memory (targets: < 1 s,
#     < 64 MiB),
#   - `mcard verify` of the folder: wall time and peak memory (target:
#     < 64 MiB), against reading the same files with cat and with sha256sum
#     (verify reads each file once for its SHA-256 and its header once more;
#     the 4 files the export wrote keep header room and weigh 4 MB each).
# Page cache warm (each is run once beforehand).
#
# BUILD_DIR (default build) holds bin/mcard, bin/mkcard and
# bin/bench_record_fill (cmake --build build --target bench_record).
set -euo pipefail
files=${FILES:-200000}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
for bin in mcard mkcard bench_record_fill; do
  if [ ! -x "$build/bin/$bin" ]; then
    echo "$(basename "$0"): $build/bin/$bin is missing; build it: cmake --build $build --target bench_record" >&2
    exit 2
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC

# peak PROGRAM ARGS...: runs it under /usr/bin/time -v; prints "SECONDS MIB".
peak() {
  /usr/bin/time -v "$@" >"$work/out" 2>"$work/time" || {
    echo "$* failed: $(tail -5 "$work/out" "$work/time")" >&2
    exit 1
  }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = t[n] + (n > 1 ? t[n-1] * 60 : 0) }
              /Maximum resident set size/ { kb = $2 }
              END { printf "%.2f %.1f\n", s, kb / 1024 }' "$work/time"
}

"$build/bin/mkcard" "$work/card.img" --length 30 --segment 10 --gap 60 >/dev/null 2>&1
dir=$work/folder
"$build/bin/mcard" export --out "$dir" --card "$work/card.img" --camera 1jfiegerukz3a >/dev/null 2>&1
card=$(sqlite3 "$dir/.mcard/record.db" "SELECT identity FROM cards")
# Sources of the links, one per 60000 files: a small clip (a second of
# 64x64 H.264, a few KB), as a motion clip's is small beside the header
# room an export's own files keep.
sources=()
mkdir "$work/src"
ffmpeg -v error -f lavfi -i testsrc=size=64x64:rate=5 -t 1 -c:v libx264 -pix_fmt yuv420p "$work/src/clip.mp4"
for i in $(seq 1 $(((files + 59999) / 60000))); do
  cp "$work/src/clip.mp4" "$work/src/$i.mp4"
  sources+=("$work/src/$i.mp4")
done
echo "filling the record with $files files..."
"$build/bin/bench_record_fill" "$dir" "$files" "$card" 1jfiegerukz3a "${sources[@]}"
echo "record: $(du -k "$dir/.mcard/record.db" | cut -f1) KiB, $(sqlite3 "$dir/.mcard/record.db" "SELECT count(*) FROM files") files"

# The same export into a folder whose record lists only the card's first
# camera: what the export itself costs.
"$build/bin/mcard" export --out "$work/alone" --card "$work/card.img" --camera 1jfiegerukz3a >/dev/null 2>&1
cp "$work/alone/.mcard/record.db" "$work/alone.db"
for round in 1 2 3; do
  cp "$work/alone.db" "$work/alone/.mcard/record.db"
  rm -rf "$work/alone/1jfiehgv322ya"
  read -r s mib < <(peak "$build/bin/mcard" export --out "$work/alone" --card "$work/card.img" --new-only)
  echo "export --new-only with 4 recorded files, round $round: $s s, peak $mib MiB"
done

# The export: a copy of the folder's record for each round, so that each
# finds the same two files new.
cp "$dir/.mcard/record.db" "$work/record.db"
"$build/bin/mcard" export --out "$dir" --card "$work/card.img" --new-only >/dev/null 2>&1
for round in 1 2 3; do
  cp "$work/record.db" "$dir/.mcard/record.db"
  rm -rf "$dir/1jfiehgv322ya"
  read -r s mib < <(peak "$build/bin/mcard" export --out "$dir" --card "$work/card.img" --new-only)
  grep -q ': 2 files' "$work/out" || { echo "export --new-only wrote other than 2 files: $(cat "$work/out")" >&2; exit 1; }
  echo "export --new-only with $files recorded files, round $round: $s s, peak $mib MiB (targets < 1 s, < 64 MiB)"
done

n=$(sqlite3 "$dir/.mcard/record.db" "SELECT count(*) FROM files")
"$build/bin/mcard" verify "$dir" >/dev/null 2>&1 || true
read -r s mib < <(peak "$build/bin/mcard" verify "$dir")
grep -q "^Checked $n files: $n as exported" "$work/out" || { echo "verify: $(cat "$work/out")" >&2; exit 1; }
echo "verify of $n files: $s s, peak $mib MiB (target < 64 MiB)"
# seconds COMMAND...: the wall time of a shell command.
seconds() {
  local start=$EPOCHREALTIME
  bash -c "$1"
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'
}
echo "cat of the same files: $(seconds "find '$dir' -name '*.mp4' -print0 | xargs -0 cat >/dev/null") s"
echo "sha256sum of the same files: $(seconds "find '$dir' -name '*.mp4' -print0 | xargs -0 sha256sum >/dev/null") s"
