#!/bin/sh
# The clock in the video: an exported file holds a subtitle track that
# ffmpeg turns into one cue a second, each the camera's local time with its
# UTC offset, none over the gap between two recordings; --no-clock leaves
# it out. The picture and sound stay as they were.
set -u
mcard=$1
mkcard=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Two recordings of 7 s, 5 s apart: one file of 19 s with a gap inside.
# 2024-03-05 07:08:08 UTC is 02:08:08 in New York.
"$mkcard" "$work/card.img" --camera 12345678 --recordings 2 --length 7 --segment 10 --gap 5 \
  --start 1709622488 --no-snapshots >/dev/null 2>&1 || fail "mkcard failed"

for mode in clock no-clock; do
  out="$work/$mode"
  if [ "$mode" = clock ]; then
    TZ=America/New_York "$mcard" export --out "$out" --card "$work/card.img" >/dev/null 2>"$work/err" ||
      fail "export: $(cat "$work/err")"
  else
    TZ=America/New_York "$mcard" export --out "$out" --card "$work/card.img" --no-clock >/dev/null 2>"$work/err" ||
      fail "export --no-clock: $(cat "$work/err")"
  fi
  file=$(find "$out" -name '*.mp4')
  [ "$(echo "$file" | wc -l)" = 1 ] || fail "$mode: not one file: $file"
  ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 "$file" >"$work/$mode.streams" ||
    fail "$mode: ffprobe failed"
  ffprobe -v error -select_streams v -show_entries packet=pts_time,size -of csv=p=0 "$file" >"$work/$mode.video"
done

[ "$(cat "$work/clock.streams")" = "h264,video
aac,audio
mov_text,subtitle" ] || fail "streams with the clock: $(cat "$work/clock.streams")"
[ "$(cat "$work/no-clock.streams")" = "h264,video
aac,audio" ] || fail "streams without the clock: $(cat "$work/no-clock.streams")"
cmp -s "$work/clock.video" "$work/no-clock.video" || fail "the clock changed the video's packets"

# One cue a second, on whole seconds of the file, with the local time;
# the 5 s between the recordings show nothing.
file=$(find "$work/clock" -name '*.mp4')
TZ=UTC ffmpeg -v error -i "$file" -map 0:s -f srt - >"$work/srt" || fail "ffmpeg -f srt failed"
sed -e 's/<[^>]*>//g' -e 's/\r$//' "$work/srt" | awk '
  / --> / { split($1, a, /[:,]/); start = a[3] + 0; next }
  /^[0-9-]+ [0-9:]+ [-+][0-9:]+$/ { print start, $0 }' >"$work/cues"
want=""
for s in 0 1 2 3 4 5 6 12 13 14 15 16 17 18; do
  t=$((8 + s))
  want="$want$s 2024-03-05 02:08:$(printf %02d "$t") -05:00
"
done
[ "$(cat "$work/cues")
" = "$want" ] || fail "cues: $(cat "$work/cues") (srt: $(cat "$work/srt"))"
[ "$(grep -c ' --> ' "$work/srt")" = 14 ] || fail "cues that show no time: $(cat "$work/srt")"
echo ok
