#!/usr/bin/env bash
# Our MP4 writer against `ffmpeg -c copy` on the same H.264 + AAC streams
# (SECONDS_OF_MEDIA, default 120, of 1280x720 at 25 fps). Prints both wall
# times and their ratio. Expects the program built in $BUILD_DIR (default
# build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bin/bench_mp4_write
[ -x "$bin" ] || { echo "build $bin first (cmake --build build --target bench_mp4_write)" >&2; exit 1; }
seconds=${SECONDS_OF_MEDIA:-120}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t "$seconds" -pix_fmt yuv420p \
  -c:v libx264 -preset ultrafast -g 50 -b:v 8M -bsf:v h264_mp4toannexb -f h264 "$work/in.h264"
ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t "$seconds" -ac 1 \
  -c:a aac -b:a 32k -f adts "$work/in.aac"
"$bin" "$work/in.h264" "$work/in.aac" "$work" "${ROUNDS:-3}"
