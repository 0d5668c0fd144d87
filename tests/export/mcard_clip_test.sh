#!/bin/sh
# One file for exactly the asked range (--clip): players present it from
# --from to --to, its first picture is the one a full export shows at
# --from, and its packets are the card's, not encoded again. Cards of
# mkcard: a key frame each second, the picture half a second after the
# sound, so a whole-second --from falls inside a group of pictures.
set -u
mcard=$1
mkcard=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Seconds since 1970 of a local time in the zone $zone.
epoch() { TZ=$zone date -d "$1" +%s; }

# name|zone|mkcard options|from|to|files the clip makes (name start and
# length in seconds, one per line)
cases="inside one segment|UTC|--recordings 1 --length 120 --segment 60 --start 1709622480|\
2024-03-05 07:08:10|2024-03-05 07:08:40|2024-03-05 07:08:10 30
across segments and 30 minutes|UTC|--recordings 1 --length 1860 --segment 60 --start 1709622480|\
2024-03-05 07:37:50|2024-03-05 07:38:55|2024-03-05 07:37:50 65
across a pause of 10 s|UTC|--recordings 2 --length 20 --segment 20 --gap 10 --start 1709622480|\
2024-03-05 07:08:15|2024-03-05 07:08:35|2024-03-05 07:08:15 20
across a gap of 40 s|UTC|--recordings 2 --length 20 --segment 20 --gap 40 --start 1709622480|\
2024-03-05 07:08:15|2024-03-05 07:09:05|2024-03-05 07:08:15 5
2024-03-05 07:09:00 5
across midnight|America/New_York|--recordings 1 --length 120 --segment 60 --start 1709614740|\
2024-03-04 23:59:50|2024-03-05 00:00:21|2024-03-04 23:59:50 31"

echo "$cases" | awk '/\|/ { n++ } { print > (dir "/case" n) }' dir="$work"
for c in "$work"/case*; do
  IFS='|' read -r name zone opts from to first <"$c"
  printf '%s\n' "$first" >"$work/want"
  tail -n +2 "$c" >>"$work/want"
  img="$work/card.img"
  rm -rf "$img" "$work/full" "$work/clip"
  # shellcheck disable=SC2086
  "$mkcard" "$img" --camera 12345678 $opts --late-video 500 --no-snapshots >/dev/null 2>&1 ||
    fail "$name: mkcard failed"
  TZ=$zone "$mcard" export --out "$work/full" --card "$img" --split none --from "$from" --to "$to" >/dev/null \
    2>"$work/err" ||
    fail "$name: full export: $(cat "$work/err")"
  TZ=$zone "$mcard" export --out "$work/clip" --card "$img" --clip --from "$from" --to "$to" --dry-run \
    >"$work/plan" 2>"$work/err" || fail "$name: dry run: $(cat "$work/err")"
  TZ=$zone "$mcard" export --out "$work/clip" --card "$img" --clip --from "$from" --to "$to" >/dev/null \
    2>"$work/err" || fail "$name: clip: $(cat "$work/err")"

  while read -r day time length; do
    start=$(epoch "$day $time")
    stem=$(TZ=$zone date -d "@$start" +%Y-%m-%d_%H%M%S)
    text=$(awk -v s="$length" 'BEGIN { m = int(s / 60); r = s % 60
      printf "%s%s", m ? m "min" : "", r || !m ? r "sec" : "" }')
    file="$work/clip/1jfiegerukz3a/video/$day/${stem}_$text.mp4"
    [ -f "$file" ] || fail "$name: no $file: $(find "$work/clip" -name '*.mp4')"
    grep -q "/${stem}_$text.mp4 " "$work/plan" || fail "$name: the dry run does not list it: $(cat "$work/plan")"

    # Presented from 0 for the asked length, within a frame (10 a second).
    ffprobe -v error -show_entries format=start_time,duration -of csv=p=0 "$file" >"$work/times"
    awk -F, -v want="$length" '{ d = $2 - want; if ($1 != 0 || d > 0.1 || d < -0.1) exit 1 }' "$work/times" ||
      fail "$name: $file presents $(cat "$work/times"), not 0,$length"

    # The full export's file that holds the start, and where in it.
    full=""
    for f in $(find "$work/full" -name '*.mp4' | sort); do
      b=$(basename "$f")
      fs=$(epoch "$(echo "$b" | sed 's/^\(....-..-..\)_\(..\)\(..\)\(..\)_.*/\1 \2:\3:\4/')")
      [ "$fs" -le "$start" ] && { full=$f; offset=$((start - fs)); }
    done
    [ -n "$full" ] || fail "$name: no full file before $day $time"

    # The first picture shown is the full export's at that time.
    ffmpeg -nostdin -v error -i "$file" -map 0:v -frames:v 1 -f framemd5 - | awk -F', *' '!/^#/ { print $2 + 0, $6 }' \
      >"$work/first"
    read -r pts hash <"$work/first"
    ffmpeg -nostdin -v error -i "$full" -map 0:v -f framemd5 - |
      awk -F', *' -v at="$((offset * 10 + pts))" '$2 + 0 == at { print $6 }' >"$work/at"
    [ "$pts" -lt 10 ] && [ "$(cat "$work/at")" = "$hash" ] ||
      fail "$name: first picture $(cat "$work/first"), the full export's at +$offset s $(cat "$work/at")"

    # The pictures and sound frames shown are the full export's at the
    # same times, byte for byte, all of them; the file starts at a key
    # frame.
    for st in v a; do
      ffprobe -v error -select_streams "$st" -show_entries packet=pts_time,flags,data_hash -show_data_hash MD5 \
        -of csv=p=0 "$full" >"$work/full.$st"
      ffprobe -v error -select_streams "$st" -show_entries packet=pts_time,flags,data_hash -show_data_hash MD5 \
        -of csv=p=0 "$file" >"$work/clip.$st"
      awk -F, -v off="$((offset * 1000))" -v st="$st" -v len="$((length * 1000))" '
        $1 == "" { next }
        { ms = sprintf("%.0f", $1 * 1000) + 0 }
        NR == FNR { have[ms] = $3; if (ms >= off && ms < off + len) want++; next }
        FNR == 1 && st == "v" && $2 !~ /^K/ { print "first packet not a key frame"; bad = 1 }
        ms >= 0 && ms < len { shown++; if (have[ms + off] != $3) { print "packet at " ms " ms differs"; bad = 1 } }
        END { if (shown != want) { print shown " packets shown, " want " in the full export"; bad = 1 }; exit bad }' \
        "$work/full.$st" "$work/clip.$st" >"$work/diff" || fail "$name: $st: $(head -3 "$work/diff")"
    done

    # The clock shows the start's local time with the first picture.
    want_clock=$(TZ=$zone date -d "@$start" '+%Y-%m-%d %H:%M:%S %:z')
    ffmpeg -nostdin -v error -i "$file" -map 0:s -f srt - 2>/dev/null | sed -e 's/<[^>]*>//g' -e 's/\r$//' >"$work/srt"
    [ "$(sed -n 3p "$work/srt")" = "$want_clock" ] && grep -q '^00:00:00,[0-9]* --> ' "$work/srt" ||
      fail "$name: the clock does not start at $want_clock: $(head -4 "$work/srt")"
  done <"$work/want"
  [ "$(find "$work/clip" -name '*.mp4' | wc -l)" = "$(wc -l <"$work/want")" ] ||
    fail "$name: files $(find "$work/clip" -name '*.mp4')"
done

# A clip leaves its recordings to a later --new-only export, whole.
TZ=UTC "$mcard" export --out "$work/clip" --card "$img" --new-only >"$work/out" 2>&1 ||
  fail "--new-only after a clip: $(cat "$work/out")"
[ "$(find "$work/clip" -name '*.mp4' | wc -l)" = 2 ] ||
  fail "--new-only after a clip: $(find "$work/clip" -name '*.mp4')"

# Only the snapshots taken inside the asked seconds: the first
# recording's, before --from, is left out, the second's is kept.
"$mkcard" "$work/snap.img" --camera 12345678 --recordings 2 --length 20 --segment 20 --gap 40 --start 1709622480 \
  >/dev/null 2>&1 || fail "mkcard snapshots"
want=1jfiegerukz3a/snapshot/2024-03-05/07_09_00.jpg
for run in --dry-run ""; do
  # shellcheck disable=SC2086
  TZ=UTC "$mcard" export --out "$work/snap" --card "$work/snap.img" --clip --from "2024-03-05 07:08:15" \
    --to "2024-03-05 07:09:05" $run >"$work/out$run" 2>&1 || fail "clip with snapshots $run: $(cat "$work/out$run")"
done
[ "$(grep '\.jpg' "$work/out--dry-run" | awk '{ print $1 }')" = "$want" ] ||
  fail "the dry run's snapshots: $(cat "$work/out--dry-run")"
[ "$(find "$work/snap" -name '*.jpg' | sed 's|.*/snap/||')" = "$want" ] ||
  fail "snapshots of the clip: $(find "$work/snap" -name '*.jpg')"

# Usage: a clip needs both ends and makes its own files.
for args in "--clip --from 2024-03-05" "--clip --to 2024-03-05" "--clip --from 2024-03-05 --to 2024-03-06 --split 5"; do
  # shellcheck disable=SC2086
  "$mcard" export --out "$work/usage" --card "$img" $args >/dev/null 2>"$work/err"
  rc=$?
  [ "$rc" = 2 ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "$args: exit $rc, $(cat "$work/err")"
done
echo ok
