#!/bin/sh
# What mcard tells a user, taken at its word: times on the nights the clocks
# change, camera serials, the summary after each way an export can end, and
# one line on stderr for each bad input. Cards are made with mkcard (the
# second argument).
set -u
mcard=$1
mkcard=$2
work=$(mktemp -d)
trap 'umount "$work/small" 2>/dev/null; umount "$work/ro" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work" || fail "cd"

# run CODE ARGS...: runs mcard ARGS, checks the exit code.
run() {
  want=$1
  shift
  "$mcard" "$@" >out 2>err
  got=$?
  [ "$got" = "$want" ] || fail "mcard $* exited $got, not $want: $(cat err)"
}
has() { grep -qF -e "$1" "$2" || fail "$2 lacks '$1': $(cat "$2")"; }
one_line() { [ "$(wc -l <err)" = 1 ] || fail "$1: not one line on stderr: $(cat err)"; }
utc() { date -u -d "$1" +%s; }

# --- Times on the nights the clocks change (America/New_York). -------------
# back.img: 01:50 EDT to 01:10 EST, then 01:20 to 01:40 EST on 2024-11-03.
# fwd.img: 01:40 EST to 03:00 EDT, then 03:10 to 03:30 EDT on 2024-03-10.
TZ=America/New_York
export TZ
small="--camera 12345678 --recordings 2 --length 1200 --segment 60 --gap 600 --no-snapshots --fps 1"
# shellcheck disable=SC2086
"$mkcard" back.img --start "$(utc 2024-11-03T05:50:00Z)" $small >/dev/null 2>&1 || fail "mkcard back"
# shellcheck disable=SC2086
"$mkcard" fwd.img --start "$(utc 2024-03-10T06:40:00Z)" $small >/dev/null 2>&1 || fail "mkcard fwd"

# card|from|to|exit|what stdout (exit 0) or stderr (exit 2) says
while IFS='|' read -r card from to code says; do
  [ -n "$card" ] || continue
  set -- list --card "$card"
  [ -z "$from" ] || set -- "$@" --from "$from"
  [ -z "$to" ] || set -- "$@" --to "$to"
  run "$code" "$@"
  if [ "$code" = 0 ]; then has "$says" out; else has "$says" err && one_line "$*"; fi
done <<'EOF'
back.img|||0|    2024-11-03 01:50:00-04:00 .. 2024-11-03 01:10:00-05:00  0:20:00
back.img|||0|    2024-11-03 01:20:00-05:00 .. 2024-11-03 01:40:00-05:00  0:20:00
back.img|2024-11-03 01:30||2|2024-11-03 01:30 occurs twice in America/New_York: give 2024-11-03 01:30-04:00 (the first) or 2024-11-03 01:30-05:00 (the second).
back.img||2024-11-03 01:55|2|2024-11-03 01:55 occurs twice
back.img|2024-11-03 01:30-05:00|2024-11-03 01:45-05:00|0|    2024-11-03 01:30:00-05:00 .. 2024-11-03 01:40:00-05:00  0:10:00
back.img|2024-11-03T06:30Z|2024-11-03T06:45Z|0|    2024-11-03 01:30:00-05:00 .. 2024-11-03 01:40:00-05:00  0:10:00
back.img|2024-11-03 01:55-04:00|2024-11-03 01:05-05:00|0|    2024-11-03 01:55:00-04:00 .. 2024-11-03 01:05:00-05:00  0:10:00
back.img|2024-11-02 23:30|2024-11-03T01:00-05:00|0|    2024-11-03 01:50:00-04:00 .. 2024-11-03 01:00:00-05:00  0:10:00
back.img|2024-11-03|2024-11-03|0|camera 1jfiegerukz3a: 2 recordings, 0:40:00
back.img|2024-11-03 03:00|2024-11-03 00:30|2|--to 2024-11-03 00:30:00-04:00 is before --from 2024-11-03 03:00:00-05:00.
fwd.img|2024-03-10 02:30||2|2024-03-10 02:30 does not exist in America/New_York (clocks went from 02:00 to 03:00).
fwd.img|2024-03-10 01:50|2024-03-10 03:05|0|    2024-03-10 01:50:00 .. 2024-03-10 03:00:00  0:10:00
fwd.img|2024-03-09 23:00|2024-03-10 02:00|2|2024-03-10 02:00 does not exist
fwd.img|2024-03-10|2024-03-10|0|camera 1jfiegerukz3a: 2 recordings, 0:40:00
EOF
# A skipped reading with its offset is an instant all the same: 02:15 EST
# is 03:15 EDT.
run 0 list --card fwd.img --from "2024-03-10 02:15-05:00"
has "    2024-03-10 03:15:00 .. 2024-03-10 03:30:00  0:15:00" out
[ "$(grep -c '^    2024-' out)" = 1 ] || fail "a skipped time with its offset: $(cat out)"
# JSON: every time as ms and as ISO 8601 with its offset.
run 0 list --card back.img --json
python3 - out <<'PY' || fail "list --json times: $(cat out)"
import json, sys
card = json.load(open(sys.argv[1]))["cards"][0]
assert card["path"] == "back.img" and card["letter"] == "E", card
recs = card["cameras"][0]["recordings"]
assert [(r["start_iso"], r["end_iso"]) for r in recs] == [
    ("2024-11-03T01:50:00-04:00", "2024-11-03T01:10:00-05:00"),
    ("2024-11-03T01:20:00-05:00", "2024-11-03T01:40:00-05:00")], recs
seg = card["cameras"][0]["clusters"][0]["segments"][0]
assert seg["start_iso"] == "2024-11-03T01:50:00-04:00" and seg["start_ms"] == 1730613000000, seg
PY
# The same local time twice (01:20 EDT and 01:20 EST): the day's folder and
# names stay local, the second file gets "(1)".
"$mkcard" twice.img --camera 12345678 --start "$(utc 2024-11-03T05:20:00Z)" --recordings 2 --length 120 \
  --segment 60 --gap 3480 --no-snapshots --fps 1 >/dev/null 2>&1 || fail "mkcard twice"
run 0 export --out twice --card twice.img
names=$(find twice/1jfiegerukz3a/video/2024-11-03 -type f -printf '%f\n' | sort | tr '\n' ' ')
[ "$names" = "2024-11-03_012000_2min(1).mp4 2024-11-03_012000_2min.mp4 " ] || fail "two recordings at 01:20: $names"
run 0 export --out twice --card twice.img --dry-run --json
python3 - out <<'PY' || fail "dry run --json times: $(cat out)"
import json, sys
files = json.load(open(sys.argv[1]))["files"]
assert [f["start_iso"] for f in files] == ["2024-11-03T01:20:00-04:00", "2024-11-03T01:20:00-05:00"], files
PY

# --- Camera serials: any case; an unknown one is a usage error. ------------
TZ=UTC
"$mkcard" card.img --length 30 --segment 10 --gap 60 >/dev/null 2>&1 || fail "mkcard card"
while IFS='|' read -r serial code; do
  [ -n "$serial" ] || continue
  for cmd in list export; do
    if [ "$cmd" = list ]; then run "$code" list --card card.img --camera "$serial"; else
      run "$code" export --out "cam_$serial" --card card.img --camera "$serial"
    fi
    if [ "$code" = 0 ]; then
      grep -q 1jfiehgv322ya out && fail "$cmd --camera $serial took the other camera: $(cat out)"
      [ "$cmd" = list ] && has "camera 1jfiegerukz3a: 2 recordings" out
      [ "$cmd" = export ] && has "Exported 1 of 1 camera to cam_$serial" out
    else
      has "Camera $serial is not on the card: card.img holds cameras 1jfiegerukz3a, 1jfiehgv322ya." err
      one_line "$cmd --camera $serial"
      [ ! -s out ] || fail "$cmd --camera $serial printed: $(cat out)"
      [ ! -e "cam_$serial" ] || fail "export --camera $serial made its folder"
    fi
  done
done <<'EOF'
1jfiegerukz3a|0
1JFIEGERUKZ3A|0
1jFiEgErUkZ3A|0
1jfiezzzzzzzz|2
EOF
run 2 export --out cam_dry --card card.img --camera 1JFIEZZZZZZZZ --dry-run
has "Camera 1JFIEZZZZZZZZ is not on the card" err && one_line "dry run with an unknown camera"

# --- Summaries: what was written, per camera where they ended apart. ------
# planted: the second camera's video folder is a link; stop: Ctrl-C while
# the first file is written; refused: a record that names a file outside
# the folder; full: a disk that fills during the first camera.
"$mkcard" long.img --recordings 2 --length 3600 --segment 10 --gap 60 --no-snapshots >/dev/null 2>&1 || fail "mkcard long"
mkdir -p planted/1jfiehgv322ya elsewhere && ln -s ../elsewhere planted/1jfiehgv322ya/video
mkdir -p refused/.mcard
printf '%s' '{"manifest":"mcard","version":1,"cards":[{"card":"c","cameras":[{"serial":"s","files":[{"name":"../x",
"size":1,"duration_ms":1,"sha256":"","segments":[]}]}]}]}' >refused/.mcard/manifest.json
if [ "$(id -u)" = 0 ] && mkdir small && mount -t tmpfs -o size=3m tmpfs small 2>/dev/null; then full=small/out; else
  full=""
  echo "no tmpfs of our own: the full disk is not tried" >&2
fi
# case|card|folder|exit|summary holds (empty: no summary at all)|stderr holds
while IFS='|' read -r name card folder code says errsays; do
  [ -n "$name" ] || continue
  [ "$name" = full ] && [ -z "$full" ] && continue
  [ "$name" = full ] && folder=$full
  if [ "$name" = stop ]; then
    "$mcard" export --out "$folder" --card "$card" >out 2>err &
    pid=$!
    n=0
    until [ -n "$(ls -A "$folder/.mcard-$pid.tmp" 2>/dev/null)" ] || ! kill -0 "$pid" 2>/dev/null; do
      n=$((n + 1))
      [ "$n" -lt 3000 ] || fail "stop: no sign of a file being written"
      sleep 0.01
    done
    kill -INT "$pid" 2>/dev/null
    wait "$pid"
    got=$?
    if [ "$got" = 0 ]; then
      echo "the export ended before the stop reached it: the stop is not checked" >&2
      continue
    fi
    [ "$got" = "$code" ] || fail "stop: exited $got: $(cat err)"
  else
    run "$code" export --out "$folder" --card "$card" --new-only
  fi
  if [ -z "$says" ]; then [ ! -s out ] || fail "$name: a summary after a refusal: $(cat out)"; fi
  rest=$says
  while [ -n "$rest" ]; do
    has "${rest%%~*}" out
    case $rest in *~*) rest=${rest#*~} ;; *) rest="" ;; esac
  done
  has "$errsays" err
  # The counts are the files there: in all, and each camera's.
  written=$(find "$folder" -name '*.mp4' ! -path '*/.mcard-*' 2>/dev/null | wc -l)
  [ "$name" = planted ] && written=$((written + $(find elsewhere -name '*.mp4' | wc -l)))
  [ -z "$says" ] || head -1 out | grep -q ": $written \(of [0-9]* \)\?files\?," || fail "$name: $written files, said: $(cat out)"
  for cam in 1jfiegerukz3a 1jfiehgv322ya; do
    grep -q "[:;] $cam: not started" out && [ -e "$folder/$cam/video" ] && [ "$name" != planted ] &&
      fail "$name: $cam said not started, but has files"
    n=$(find "$folder/$cam" -name '*.mp4' 2>/dev/null | wc -l)
    ! grep -q "[:;] \(camera \)\?$cam: [0-9]" out || grep -q "[:;] \(camera \)\?$cam: $n \(of \|files\?\)" out ||
      fail "$name: $cam holds $n files, said: $(cat out)"
  done
  [ "$(grep -c '^mcard: ' err)" -le 1 ] || fail "$name: more than one line on stderr: $(cat err)"
done <<'EOF'
planted|card.img|planted|1|Exported 1 of 2 cameras to planted in ~: 2 of 4 files, 4 snapshots; camera 1jfiegerukz3a: 2 files, 2 snapshots; 1jfiehgv322ya: 0 of 2 files, 2 snapshots, 2 failures.~The first failure: planted/1jfiehgv322ya/video: it is a link or not a folder|Some files could not be written; the summary says which.
stop|long.img|stopped|1|Stopped after exporting ~; 1jfiehgv322ya: not started.|stopping after the file being written
refused|card.img|refused|1||.mcard/manifest.json is damaged (its entry "../x" names a file outside the export folder)
full|long.img||1|Exported 0 of 2 cameras to small/out in ~; 1jfiehgv322ya: not started.~Stopped: disk full.|mcard: The disk is full.
EOF

# --- Messages: each bad input is one line on stderr that names it. --------
mkdir -p rw
long_name=$(printf 'x%.0s' $(seq 300))
# A folder that cannot be written: read-only to this user, or on a
# read-only file system as root.
mkdir -p ro
if [ "$(id -u)" != 0 ]; then chmod 555 ro; else mount -t tmpfs -o ro tmpfs ro 2>/dev/null; fi
if [ -w ro ]; then echo "no read-only folder here: --out below one is not tried" >&2; else
  run 1 export --card card.img --out ro/sub
  grep -q "^mcard: The export folder ro/sub cannot be made: ro is \(not writable\|on a read-only file system\)\.$" err ||
    fail "--out ro/sub: $(cat err)"
  one_line "--out ro/sub"
fi
while IFS='|' read -r says args; do
  [ -n "$says" ] || continue
  eval "set -- $args"
  if "$mcard" "$@" >out 2>err; then fail "mcard $* succeeded"; fi
  has "$says" err
  one_line "$*"
done <<EOF
Option --from: 2024-13-01: there is no month 13.|list --card card.img --from 2024-13-01
Option --from: 2024-02-30: February 2024 has 29 days.|list --card card.img --from 2024-02-30
Option --to: '2024-03-05 24:00': there is no hour 24 (00 to 23).|list --card card.img --to '2024-03-05 24:00'
Option --from: 'yesterday' is not a time such as|list --card card.img --from yesterday
The time range is empty: --from and --to are the same time|list --card card.img --from '2024-03-05 07:00' --to '2024-03-05 07:00'
ends before it starts: --to 2024-03-05 06:00:00 is before --from 2024-03-05 07:00:00.|list --card card.img --from '2024-03-05 07:00' --to '2024-03-05 06:00'
The export folder $work/$long_name/sub cannot be used: it is too long a name.|export --card card.img --out '$work/$long_name/sub'
The export folder card.img/sub cannot be made: card.img is a file, not a folder.|export --card card.img --out card.img/sub
manifest.json is damaged (its entry "../x" names a file outside the export folder)|verify refused
EOF
# Two cards listed: both are shown and nothing says only one is.
cp card.img second.img
run 0 list --card card.img --card second.img
[ "$(grep -c '^card ' out)" = 2 ] || fail "list of two cards: $(cat out)"
has "card second.img" out
[ ! -s err ] || fail "list of two cards said: $(cat err)"
# verify: a problem is one line on stdout, said once; counts agree in number.
"$mkcard" one.img --camera 12345678 --recordings 1 --length 20 --segment 10 --no-snapshots >/dev/null 2>&1 || fail "mkcard one"
run 0 export --out one --card one.img
[ ! -s err ] || fail "an export that went well said: $(cat err)"
run 0 verify one
has "Checked 1 file: 1 as exported" out
rm one/1jfiegerukz3a/video/*/*.mp4
run 1 verify one
[ "$(wc -l <out)" = 2 ] || fail "verify of a missing file: $(cat out)"
[ ! -s err ] || fail "verify of a missing file said: $(cat err)"
# --verbose shows the engine's log too.
run 1 verify one --verbose
[ -s err ] || fail "--verbose showed no log"

echo "mcard_report: ok"
