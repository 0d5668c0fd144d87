#!/bin/sh
# mcard end to end: usage, version, an export that finds no card (it must
# say so, exit 3 and write nothing), and the commands on a sample card made
# with mkcard (the second argument).
set -u
mcard=$1
mkcard=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expect() {  # expect CODE ARGS...: runs mcard ARGS, checks the exit code
  want=$1
  shift
  "$mcard" "$@" >"$work/out" 2>"$work/err"
  got=$?
  [ "$got" = "$want" ] || fail "mcard $* exited $got, not $want: $(cat "$work/err")"
}

# wait_for TEST: polls (10 ms, at most 30 s) until the shell test holds: a
# sign of the state a signal is meant for, never a fixed sleep.
wait_for() {
  n=0
  until eval "$1"; do
    n=$((n + 1))
    [ "$n" -lt 3000 ] || return 1
    sleep 0.01
  done
}

expect 0 --help
grep -q 'mcard export --out DIR' "$work/out" || fail "--help shows no usage"
expect 0 --version
[ "$(cat "$work/out")" = "mcard 3.7.1" ] || fail "--version printed '$(cat "$work/out")'"

expect 2
expect 2 export
expect 2 export --out
expect 2 export --out "$work/x" --bogus
expect 2 frob
[ "$(wc -l <"$work/err")" = 1 ] || fail "a usage error is not one line"
expect 3 list --json
[ "$(cat "$work/out")" = '{"cards":[]}' ] || fail "list --json without a card printed '$(cat "$work/out")'"
expect 3 check
[ "$(cat "$work/out")" = 0 ] || fail "check without a card printed '$(cat "$work/out")'"

: >"$work/empty.img"
cd "$work" || fail "cd"
for card in "" "$work/empty.img"; do
  if [ -z "$card" ]; then expect 3 export --out "$work/out1"; else expect 3 export --out "$work/out1" --card "$card"; fi
  grep -q 'No camera card found' "$work/err" || fail "no-card message missing: $(cat "$work/err")"
  [ ! -e "$work/out1" ] || fail "the export folder was made"
  [ -z "$(ls -A "$work" | grep -v -e '^out$' -e '^err$' -e '^empty.img$')" ] || fail "files were written: $(ls -A "$work")"
done

# A card that is not there, or not a card, is named with the reason; the
# hint about --card is not given when --card was.
for cmd in export list; do
  if [ "$cmd" = list ]; then expect 3 list --card "$work/missing.img"; else expect 3 export --out "$work/out1" --card "$work/missing.img"; fi
  grep -q "missing.img: not found" "$work/err" || fail "$cmd: missing card: $(cat "$work/err")"
  grep -q 'No camera card found.$' "$work/err" || fail "$cmd: no-card line: $(cat "$work/err")"
  grep -q -e '--card' "$work/err" && fail "$cmd: suggests --card although it was given: $(cat "$work/err")"
done
expect 3 export --out "$work/out1" --card "$work"
grep -q "is a directory" "$work/err" || fail "a directory as card: $(cat "$work/err")"

# A sample card: two cameras, two recordings each, snapshots.
"$mkcard" "$work/card.img" --length 30 --segment 10 --gap 60 >/dev/null 2>&1 || fail "mkcard failed"
sum() { md5sum "$work/card.img" | cut -d' ' -f1; }
expect 0 check --card "$work/card.img"
[ "$(cat "$work/out")" = 1 ] || fail "check with a card printed '$(cat "$work/out")'"
expect 0 list --card "$work/card.img" --json
cp "$work/out" "$work/list.json"
grep -q '"serial":"1jfiehgv322ya"' "$work/out" || fail "list --json: $(cat "$work/out")"
command -v python3 >/dev/null || { echo "python3 missing: JSON structure not checked" >&2; }
command -v python3 >/dev/null && { python3 - "$work/out" <<'PY' || fail "list --json: $(cat "$work/out")"; }
import json, sys
cards = json.load(open(sys.argv[1]))["cards"]
assert len(cards) == 1 and cards[0]["letter"] == "E", cards
cams = cards[0]["cameras"]
assert [c["serial"] for c in cams] == ["1jfiegerukz3a", "1jfiehgv322ya"], cams
segs = cams[0]["clusters"][0]["segments"]
assert [s["sid"] for s in segs] == list(range(6)), segs
assert segs[0]["start_ms"] == 1709622489000 and segs[0]["trigger"] == 8 and segs[1]["trigger"] == 0, segs
recs = cams[0]["recordings"]
assert [(r["start_ms"], r["duration_ms"], r["segments"]) for r in recs] == \
    [(1709622489000, 30000, 3), (1709622579000, 30000, 3)], recs
assert sum(r["bytes"] for r in recs) == sum(s["data_len"] for s in segs), recs
cid = cams[0]["clusters"][0]["cid"]
assert [(r["cid"], r["sid"], r["cid_to"], r["sid_to"]) for r in recs] == [(cid, 0, cid, 2), (cid, 3, cid, 5)], recs
assert cams[0]["clusters"][0]["listed"] is True, cams
PY
expect 0 list --card "$work/card.img"
grep -q '^  camera 1jfiehgv322ya' "$work/out" || fail "list shows no second camera: $(cat "$work/out")"

# Without its snapshot module (the program copied away from its library
# folder) the export writes every video and says how many snapshots could
# not be made; each is recorded as not made, none counted as written.
mkdir "$work/alone" && cp "$mcard" "$work/alone/mcard" || fail "cannot copy mcard"
"$work/alone/mcard" export --out "$work/alone/out" --card "$work/card.img" >"$work/out" 2>"$work/err" ||
  fail "export without the snapshot module: $(cat "$work/out" "$work/err")"
grep -q ': 4 files, 0 snapshots' "$work/out" || fail "without the module: $(cat "$work/out")"
grep -q '^4 snapshots could not be made' "$work/out" || fail "without the module: $(cat "$work/out")"
[ "$(find "$work/alone/out" -name '*.jpg' | wc -l)" = 0 ] || fail "without the module: $(find "$work/alone/out")"
[ "$(sqlite3 "$work/alone/out/.mcard/record.db" "SELECT count(*) FROM missing")" = 4 ] ||
  fail "without the module: not 4 snapshots recorded as not made"

before=$(sum)
expect 0 export --out "$work/exp" --card "$work/card.img" --read-only
[ "$(sum)" = "$before" ] || fail "a read-only export changed the card"
grep -q 'Exported 2 of 2 cameras' "$work/out" || fail "no summary: $(cat "$work/out")"
[ "$(find "$work/exp" -name '*.mp4' | wc -l)" = 4 ] || fail "not 4 files: $(find "$work/exp")"
[ "$(find "$work/exp" -name '*.jpg' | wc -l)" = 4 ] || fail "not 4 snapshots: $(find "$work/exp")"
[ -z "$(find "$work/exp" -name 'cid*' -o -name '.mcard-*')" ] || fail "temporary files left: $(find "$work/exp")"
grep -q 'err' "$work/out" && fail "the engine log is in the summary: $(cat "$work/out")"
grep -q "$(printf '\r')" "$work/err" && fail "log lines end in CR LF"

# An export folder that cannot be used is refused before the card is read.
: >"$work/a-file"
expect 1 export --out "$work/a-file" --card "$work/card.img"
grep -q 'not a folder' "$work/err" || fail "--out naming a file: $(cat "$work/err")"
[ "$(grep -c "^mcard: " "$work/err")" = 1 ] || fail "--out naming a file: not one line: $(cat "$work/err")"

# Two exports into one folder at once: each card's file complete and named
# after its own length.
"$mkcard" "$work/a.img" --camera 12345678 --recordings 1 --length 40 --segment 10 --no-snapshots >/dev/null 2>&1 ||
  fail "mkcard a"
"$mkcard" "$work/b.img" --camera 12345678 --recordings 1 --length 50 --segment 10 --no-snapshots >/dev/null 2>&1 ||
  fail "mkcard b"
for round in 1 2 3; do
  both="$work/both$round"
  TZ=UTC "$mcard" export --out "$both" --card "$work/a.img" >"$work/out_a" 2>&1 &
  pa=$!
  TZ=UTC "$mcard" export --out "$both" --card "$work/b.img" >"$work/out_b" 2>&1 &
  pb=$!
  wait "$pa" || fail "concurrent export a exited non-zero: $(cat "$work/out_a")"
  wait "$pb" || fail "concurrent export b exited non-zero: $(cat "$work/out_b")"
  day="$both/1jfiegerukz3a/video/2024-03-05"
  [ "$(ls -A "$day" | tr '\n' ' ')" = "2024-03-05_070809_40sec.mp4 2024-03-05_070809_50sec.mp4 " ] ||
    fail "round $round: $(ls -A "$day")"
  [ "$(sqlite3 "$both/.mcard/record.db" "SELECT count(*) FROM files WHERE kind = 'video'")" = 2 ] ||
    fail "round $round: the record lost a file"
  [ -z "$(ls -A "$both" | grep '^\.' | grep -v '^\.mcard$')" ] || fail "round $round: temporaries left: $(ls -A "$both")"
  if command -v ffprobe >/dev/null; then
    for len in 40 50; do
      d=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$day/2024-03-05_070809_${len}sec.mp4")
      [ "${d%%.*}" -ge $((len - 2)) ] && [ "${d%%.*}" -le "$len" ] || fail "round $round: ${len}sec file lasts $d s"
    done
  fi
done

# Nine cameras: the first eight are exported, and that is said; a second
# card is named as not exported.
nine=""
for id in 11111111 22222222 33333333 44444444 55555555 66666666 77777777 88888888 99999999; do
  nine="$nine --camera $id"
done
# shellcheck disable=SC2086
"$mkcard" "$work/nine.img" $nine --recordings 1 --length 10 --segment 10 --no-snapshots >/dev/null 2>&1 || fail "mkcard nine"
expect 0 export --out "$work/nine" --card "$work/nine.img" --card "$work/a.img"
grep -q 'Exported 8 of 8 cameras' "$work/out" || fail "nine cameras: $(cat "$work/out")"
grep -q 'nine.img: holds 9 cameras, at most 8 are exported' "$work/err" || fail "nine cameras: $(cat "$work/err")"
grep -q 'not exported: .*a.img' "$work/err" || fail "second card not named: $(cat "$work/err")"

# The card taken out during an export (its image cut short once the first
# file is written): a failure that says so, exit 1.
"$mkcard" "$work/long.img" --recordings 1 --length 7200 --no-snapshots >/dev/null 2>&1 || fail "mkcard long"
"$mcard" export --out "$work/gone" --card "$work/long.img" >"$work/out" 2>"$work/err" &
pid=$!
while [ -z "$(find "$work/gone" -name '*.mp4' 2>/dev/null)" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
truncate -s 4096 "$work/long.img"
wait "$pid"
got=$?
[ "$got" = 1 ] || fail "export of a removed card exited $got: $(tail -3 "$work/err")"
grep -q '^mcard: The card was removed.$' "$work/err" || fail "removed card not said: $(tail -3 "$work/err")"
rm -f "$work/long.img"

# Selections on the sample card (two recordings per camera, 07:08:09 and
# 07:09:39 UTC, 30 seconds each).
TZ=UTC
export TZ
expect 2 export --out "$work/sel" --from "2024-13-01"
expect 2 export --out "$work/sel" --from 2024-03-05 --to 2024-03-04
expect 2 export --out "$work/sel" --camera 1jfie
expect 2 export --out "$work/sel" --json
expect 2 list --new-only
expect 0 list --card "$work/card.img" --camera 1jfiegerukz3a --from "2024-03-05 07:09"
[ "$(grep -c '^    2024-' "$work/out")" = 1 ] || fail "list --from: not one recording: $(cat "$work/out")"
grep -q '^    2024-03-05 07:09:39 .. 2024-03-05 07:10:09  0:00:30 ' "$work/out" || fail "list --from: $(cat "$work/out")"
grep -q 1jfiehgv322ya "$work/out" && fail "list --camera shows another camera: $(cat "$work/out")"
expect 0 export --out "$work/sync" --card "$work/card.img" --camera 1jfiegerukz3a --from "2024-03-05 07:09" --dry-run
grep -q '^1jfiegerukz3a/video/2024-03-05/2024-03-05_070939_30sec.mp4  30sec  about ' "$work/out" ||
  fail "dry run: $(cat "$work/out")"
grep -q '^1jfiegerukz3a/snapshot/2024-03-05/07_09_39.jpg  snapshot$' "$work/out" || fail "dry run snapshot: $(cat "$work/out")"
grep -q '^1 file, 1 snapshot, about' "$work/out" || fail "dry run total: $(cat "$work/out")"
[ -e "$work/sync" ] && fail "a dry run made the folder"
expect 0 export --out "$work/sync" --card "$work/card.img" --new-only --dry-run --json
command -v python3 >/dev/null && { python3 - "$work/out" "$work/list.json" <<'PY' || fail "dry run --json: $(cat "$work/out")"; }
import json, sys
plan = json.load(open(sys.argv[1]))
# Nothing exported into the folder yet: the card as listed, in the same shape.
assert plan["cards"] == json.load(open(sys.argv[2]))["cards"], plan["cards"]
assert plan["total_files"] == 4 and len(plan["files"]) == 4, plan
assert plan["files"][0]["name"] == "1jfiegerukz3a/video/2024-03-05/2024-03-05_070809_30sec.mp4", plan
assert plan["total_bytes"] == sum(f["bytes"] for f in plan["files"]), plan
assert plan["total_snapshots"] == 4 and len(plan["snapshots"]) == 4, plan
assert plan["snapshots"][0]["name"] == "1jfiegerukz3a/snapshot/2024-03-05/07_08_09.jpg", plan
PY
# The sync mode: the afternoon first, then the rest, then nothing new.
expect 0 export --out "$work/sync" --card "$work/card.img" --camera 1jfiegerukz3a --from "2024-03-05 07:09" --new-only
grep -q ': 1 file, 1 snapshot' "$work/out" || fail "selected export: $(cat "$work/out")"
expect 0 export --out "$work/sync" --card "$work/card.img" --new-only
grep -q ': 3 files, 3 snapshots' "$work/out" || fail "sync: $(cat "$work/out")"
expect 0 export --out "$work/sync" --card "$work/card.img" --new-only
grep -q 'nothing new' "$work/out" || fail "second sync: $(cat "$work/out")"
[ "$(find "$work/sync" -name '*.mp4' | wc -l)" = 4 ] || fail "sync wrote again: $(find "$work/sync")"
# verify: all as exported, then a file cut short and one deleted.
expect 0 verify "$work/sync"
grep -q '^Checked 8 files: 8 as exported' "$work/out" || fail "verify (4 videos, 4 snapshots): $(cat "$work/out")"
# The recorded digests (XXH3-128 by default) checked by their own tools,
# each part skipped when its tool is absent; a folder holding both
# algorithms prints a group for each, and each group checks on its own.
if command -v xxh128sum >/dev/null; then
  (cd "$work/sync" && "$mcard" verify . --sums >SUMS && xxh128sum -c SUMS >/dev/null) ||
    fail "--sums | xxh128sum -c: $(cat "$work/sync/SUMS")"
  [ "$(wc -l <"$work/sync/SUMS")" = 8 ] || fail "--sums (8 files): $(cat "$work/sync/SUMS")"
  rm "$work/sync/SUMS"
fi
expect 0 export --out "$work/mixed" --card "$work/card.img" --camera 1jfiegerukz3a --hash sha256
expect 0 export --out "$work/mixed" --card "$work/card.img" --new-only
expect 0 verify "$work/mixed"
grep -q '^Checked 8 files: 8 as exported' "$work/out" || fail "verify of both algorithms: $(cat "$work/out")"
expect 0 verify "$work/mixed" --sums
[ "$(grep -c '^# ' "$work/out")" = 2 ] && [ "$(grep -c '^[0-9a-f]\{32\}  1jfiehgv322ya/' "$work/out")" = 4 ] &&
  [ "$(grep -c '^[0-9a-f]\{64\}  1jfiegerukz3a/' "$work/out")" = 4 ] || fail "--sums of both: $(cat "$work/out")"
m1=1jfiegerukz3a/video/2024-03-05/2024-03-05_070809_30sec.mp4
m2=1jfiehgv322ya/video/2024-03-05/2024-03-05_070939_30sec.mp4
for tool in sha256 xxh128; do
  command -v ${tool}sum >/dev/null || continue
  expect 0 verify "$work/mixed" --sums=$tool
  grep -q '^#' "$work/out" && fail "--sums=$tool has a heading: $(cat "$work/out")"
  (cd "$work/mixed" && ${tool}sum -c "$work/out" >/dev/null) || fail "--sums=$tool | ${tool}sum -c: $(cat "$work/out")"
  cp "$work/out" "$work/sums.$tool"
done
# A byte changed in place: verify and both tools find it.
for m in "$m1" "$m2"; do
  printf '\377' | dd of="$work/mixed/$m" bs=1 seek=$(($(stat -c %s "$work/mixed/$m") / 2)) conv=notrunc 2>/dev/null
done
expect 1 verify "$work/mixed"
grep -q '070809_30sec.mp4: content changed (SHA-256 differs)' "$work/out" &&
  grep -q '070939_30sec.mp4: content changed (XXH3-128 differs)' "$work/out" || fail "verify, changed: $(cat "$work/out")"
for tool in sha256 xxh128; do
  [ -e "$work/sums.$tool" ] || continue
  (cd "$work/mixed" && ${tool}sum -c "$work/sums.$tool" >/dev/null 2>&1) && fail "${tool}sum -c passed a changed file"
done
expect 2 verify "$work/mixed" --sums=md5
expect 2 export --out "$work/mixed" --card "$work/card.img" --hash md5
v1=$work/sync/1jfiegerukz3a/video/2024-03-05/2024-03-05_070809_30sec.mp4
v2=$work/sync/1jfiehgv322ya/video/2024-03-05/2024-03-05_070939_30sec.mp4
truncate -s 10000 "$v1"
rm "$v2"
expect 1 verify "$work/sync"
grep -q '2024-03-05_070809_30sec.mp4: size 10000 bytes' "$work/out" || fail "verify, cut short: $(cat "$work/out")"
grep -q '2024-03-05_070939_30sec.mp4: missing' "$work/out" || fail "verify, deleted: $(cat "$work/out")"
expect 1 verify "$work/nothing-here"
expect 0 export --out "$work/sync" --card "$work/card.img" --new-only
[ -e "$v2" ] && fail "sync wrote a deleted file again"
# A stop (Ctrl-C, SIGTERM, SIGHUP) while a file is being written finishes
# it to its planned end and records it; a kill leaves the files it
# finished. Either way the next --new-only writes only the rest: the folder
# then holds what one whole export writes, nothing split, nothing twice.
TZ=UTC
"$mkcard" "$work/long.img" --camera 12345678 --recordings 3 --length 600 --segment 10 --gap 60 --no-snapshots --fps 5 \
  >/dev/null 2>&1 || fail "mkcard long"
for sig in INT TERM HUP KILL; do
  d=$work/stop$sig
  "$mcard" export --out "$d" --card "$work/long.img" >"$work/out" 2>"$work/err" &
  pid=$!
  # The sign: the first file being written in the export's temporaries.
  wait_for "[ -n \"\$(ls -A '$d/.mcard-$pid.tmp' 2>/dev/null)\" ] || ! kill -0 $pid 2>/dev/null" || fail "SIG$sig: no sign"
  kill -"$sig" "$pid" 2>/dev/null
  wait "$pid"
  got=$?
  case $sig in
    KILL) [ "$got" = 137 ] || [ "$got" = 0 ] || fail "killed export exited $got" ;;
    *) [ "$got" = 1 ] || [ "$got" = 0 ] || fail "export after SIG$sig exited $got: $(cat "$work/err")" ;;
  esac
  [ -z "$(find "$d" -name '*.mp4' ! -name '*_10min.mp4' ! -path '*/.mcard-*')" ] || fail "SIG$sig: a file cut short: $(find "$d" -name '*.mp4')"
  [ "$sig" = KILL ] || expect 0 verify "$d"
  left=$(ls -A "$d/.mcard-$pid.tmp" 2>/dev/null)
  expect 0 export --out "$d" --card "$work/long.img" --new-only
  [ -z "$left" ] || grep -q 'temporary file' "$work/out" || fail "a killed export's temporaries: $(cat "$work/out")"
  [ "$(find "$d" -name '*.mp4' | wc -l)" = 3 ] || fail "SIG$sig then --new-only: $(find "$d" -name '*.mp4')"
  [ -z "$(find "$d" -name '*.mp4' ! -name '*_10min.mp4')" ] || fail "SIG$sig then --new-only: $(find "$d" -name '*.mp4')"
  [ -z "$(find "$d" -name '.mcard-*')" ] || fail "SIG$sig: temporaries left"
  expect 0 verify "$d"
  grep -q '^Checked 3 files: 3 as exported' "$work/out" || fail "SIG$sig: verify: $(cat "$work/out")"
done

# A file finished and put in place, but not recorded (killed between the
# two): the next --new-only records it instead of writing it again.
expect 0 export --out "$work/unrec" --card "$work/card.img"
sqlite3 "$work/unrec/.mcard/record.db" "DELETE FROM segments WHERE file IN (SELECT id FROM files WHERE name LIKE
  '%/2024-03-05_070939_30sec.mp4'); DELETE FROM files WHERE name LIKE '%/2024-03-05_070939_30sec.mp4'" || fail sqlite3
expect 0 export --out "$work/unrec" --card "$work/card.img" --new-only
grep -q 'Recorded 2 files that a stopped export had finished' "$work/out" || fail "unrecorded: $(cat "$work/out")"
[ -z "$(find "$work/unrec" -name '*(1)*')" ] || fail "unrecorded files written again: $(find "$work/unrec" -name '*(1)*')"
expect 0 verify "$work/unrec"
grep -q '^Checked 8 files: 8 as exported' "$work/out" || fail "unrecorded: verify: $(cat "$work/out")"

# Another export holds the folder: the export says it waits, gives up after
# --wait, and obeys a stop while it waits, writing nothing.
mkdir -p "$work/locked/.mcard"
python3 -c 'import fcntl, signal, sys
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX, 1, 0)
open(sys.argv[2], "w").close()
signal.pause()' "$work/locked/.mcard/lock" "$work/held" &
holder=$!
wait_for "[ -e '$work/held' ]" || fail "the lock holder did not start"
expect 1 export --out "$work/locked" --card "$work/card.img" --wait 1
grep -q "^mcard: Waiting for another export into $work/locked" "$work/err" || fail "no waiting line: $(cat "$work/err")"
grep -q 'gave up waiting' "$work/err" || fail "--wait: $(cat "$work/err")"
# Held as the second folder: the waiting line names that one.
expect 1 export --out "$work/free" --out "$work/locked" --card "$work/card.img" --wait 1
grep -q "^mcard: Waiting for another export into $work/locked" "$work/err" || fail "second: $(cat "$work/err")"
grep -q "into $work/free" "$work/err" && fail "the first folder named as waited for: $(cat "$work/err")"
for sig in INT TERM HUP; do
  : >"$work/err"  # the sign must be this run's
  "$mcard" export --out "$work/locked" --card "$work/card.img" >"$work/out" 2>"$work/err" &
  pid=$!
  wait_for "grep -q 'Waiting for another export' '$work/err'" || fail "SIG$sig: no waiting line: $(cat "$work/err")"
  kill -"$sig" "$pid"
  wait "$pid"
  got=$?
  [ "$got" = 1 ] || fail "SIG$sig while waiting: exited $got: $(cat "$work/err")"
  grep -q '^Stopped while waiting for another export into' "$work/out" || fail "SIG$sig while waiting: $(cat "$work/out")"
done
kill "$holder"
wait "$holder" 2>/dev/null
[ -z "$(find "$work/locked" -name '*.mp4' -o -name '*.jpg')" ] || fail "an export that waited wrote files"
# A script's flock(1) on the lock file holds the folder too.
if command -v flock >/dev/null; then
  flock "$work/locked/.mcard/lock" -c "touch '$work/flocked'; while [ ! -e '$work/release' ]; do sleep 0.01; done" &
  holder=$!
  wait_for "[ -e '$work/flocked' ]" || fail "flock did not start"
  expect 1 export --out "$work/locked" --card "$work/card.img" --wait 1
  grep -q 'gave up waiting' "$work/err" || fail "a flock was not seen: $(cat "$work/err")"
  : >"$work/release"
  wait "$holder"
fi

# Two syncs at once (a card-insert hook that fires twice): the second plans
# after the first recorded, and writes nothing again.
for round in 1 2 3; do
  d=$work/twice$round
  "$mcard" export --out "$d" --card "$work/card.img" --new-only >"$work/out_a" 2>&1 &
  pa=$!
  "$mcard" export --out "$d" --card "$work/card.img" --new-only >"$work/out_b" 2>&1 &
  pb=$!
  wait "$pa" || fail "round $round: sync a: $(cat "$work/out_a")"
  wait "$pb" || fail "round $round: sync b: $(cat "$work/out_b")"
  [ "$(find "$d" -name '*.mp4' | wc -l)" = 4 ] || fail "round $round: $(find "$d" -name '*.mp4')"
  [ "$(find "$d" -name '*.jpg' | wc -l)" = 4 ] || fail "round $round: $(find "$d" -name '*.jpg')"
done

# What is not a regular file below the folder: refused at once, never
# waited on or followed; names from the record are escaped.
expect 0 export --out "$work/odd" --card "$work/card.img"
v=$work/odd/1jfiegerukz3a/video/2024-03-05/2024-03-05_070809_30sec.mp4
rm "$v" && mkfifo "$v"
timeout 30 "$mcard" verify "$work/odd" >"$work/out" 2>"$work/err"
[ $? = 1 ] || fail "verify, FIFO as a video: $(cat "$work/out")"
grep -q '2024-03-05_070809_30sec.mp4: is not a regular file$' "$work/out" || fail "FIFO as a video: $(cat "$work/out")"
day=$work/odd/1jfiehgv322ya/video/2024-03-05
cp -r "$day" "$work/elsewhere" && rm -rf "$day" && ln -s "$work/elsewhere" "$day"
expect 1 verify "$work/odd"
grep -q '1jfiehgv322ya/video/2024-03-05/2024-03-05_070809_30sec.mp4: is a link$' "$work/out" ||
  fail "a planted folder link: $(cat "$work/out")"
sqlite3 "$work/odd/.mcard/record.db" "UPDATE files SET name = '1jfiegerukz3a/video/' || char(27) || ']0;pwned' ||
  char(7) || char(27) || '[2J.mp4' WHERE id = (SELECT max(id) FROM files WHERE kind = 'video')" || fail sqlite3
expect 1 verify "$work/odd"
grep -q "$(printf '\033')" "$work/out" "$work/err" && fail "a name's escape sequence reached the terminal"
grep -qF '1jfiegerukz3a/video/\x1b]0;pwned\x07\x1b[2J.mp4: missing' "$work/out" || fail "escaped name: $(cat "$work/out")"
for what in record.db record.db-journal manifest.json; do
  rm -rf "$work/odd/.mcard" && mkdir "$work/odd/.mcard" && mkfifo "$work/odd/.mcard/$what"
  timeout 30 "$mcard" verify "$work/odd" >"$work/out" 2>"$work/err"
  [ $? = 1 ] || fail "verify, FIFO as $what: $(cat "$work/err")"
  grep -q "$what is not a regular file" "$work/err" || fail "verify, FIFO as $what: $(cat "$work/err")"
  timeout 30 "$mcard" export --out "$work/odd" --card "$work/card.img" --new-only >"$work/out" 2>"$work/err"
  [ $? = 1 ] || fail "export, FIFO as $what: $(cat "$work/err")"
  grep -q "$what is not a regular file" "$work/err" || fail "export, FIFO as $what: $(cat "$work/err")"
done

# A folder that holds only the JSON record of older versions: read by
# verify as it is, taken over by the first export (nothing new to write)
# and left byte for byte.
expect 0 export --out "$work/old" --card "$work/card.img" --hash sha256
python3 - "$work/old/.mcard/record.db" >"$work/old/.mcard/manifest.json" <<'PY' || fail "old manifest"
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
cards = {}
for card, serial, fid, name, size, ms, digest in db.execute(
        "SELECT identity, serial, files.id, name, size, duration_ms, digest FROM files JOIN cameras ON "
        "files.camera = cameras.id JOIN cards ON cameras.card = cards.id WHERE kind = 'video' ORDER BY files.id"):
    segs = [list(s) for s in db.execute("SELECT cluster, sid, start_ms FROM segments WHERE file = ?", (fid,))]
    cards.setdefault(card, {}).setdefault(serial, []).append(
        {"name": name, "size": size, "duration_ms": ms, "sha256": digest, "segments": segs})
print(json.dumps({"manifest": "mcard", "version": 1, "cards": [
    {"card": c, "cameras": [{"serial": s, "files": f} for s, f in cams.items()]} for c, cams in cards.items()]}))
PY
rm "$work/old/.mcard/record.db"
old_sum=$(md5sum <"$work/old/.mcard/manifest.json")
expect 0 verify "$work/old"
grep -q '^Checked 4 files: 4 as exported' "$work/out" || fail "verify of an old folder: $(cat "$work/out")"
[ ! -e "$work/old/.mcard/record.db" ] || fail "verify made a record"
if command -v sha256sum >/dev/null; then
  (cd "$work/old" && "$mcard" verify . --sums >"$work/sums.old" && sha256sum -c "$work/sums.old" >/dev/null) ||
    fail "old folder: --sums | sha256sum -c: $(cat "$work/sums.old")"
  [ "$(wc -l <"$work/sums.old")" = 4 ] || fail "old folder: --sums: $(cat "$work/sums.old")"
fi
expect 0 export --out "$work/old" --card "$work/card.img" --new-only
grep -q 'nothing new' "$work/out" || fail "take-over: $(cat "$work/out")"
[ "$(md5sum <"$work/old/.mcard/manifest.json")" = "$old_sum" ] || fail "the old manifest was changed"
[ "$(sqlite3 "$work/old/.mcard/record.db" "SELECT count(*) FROM files")" = 4 ] || fail "take-over: not 4 files"
expect 0 verify "$work/old"

# --split: the file length asked (the key frame at or before it; mkcard
# puts one each second), or none; the dry run tells the same files.
"$mkcard" "$work/long.img" --camera 12345678 --recordings 1 --length 150 --segment 60 --no-snapshots \
  >/dev/null 2>&1 || fail "mkcard long"
for split in "1:070809_1min 070909_1min 071009_30sec" "2:070809_2min 071009_30sec" "none:070809_2min"; do
  value=${split%%:*}
  names=$(echo "${split#*:}" | tr ' ' '\n' | sed 's/^/2024-03-05_/; s/$/.mp4/')
  rm -rf "$work/split"
  expect 0 export --out "$work/split" --card "$work/long.img" --split "$value" --dry-run
  [ "$(grep -c '\.mp4' "$work/out")" = "$(echo "$names" | wc -l)" ] || fail "--split $value --dry-run: $(cat "$work/out")"
  expect 0 export --out "$work/split" --card "$work/long.img" --split "$value"
  got=$(find "$work/split" -name '*.mp4' | sed 's|.*/||' | sort)
  [ "$got" = "$names" ] || fail "--split $value gave $got"
done
for bad in 0 x -1 99999999; do
  expect 2 export --out "$work/split" --card "$work/long.img" --split "$bad"
done

echo "mcard_cli: ok"
