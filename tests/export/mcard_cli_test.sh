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
PY
expect 0 list --card "$work/card.img"
grep -q '^  camera 1jfiehgv322ya' "$work/out" || fail "list shows no second camera: $(cat "$work/out")"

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

# Ctrl-C: the export stops with the file being written finished.
"$mcard" export --out "$work/int" --card "$work/card.img" >"$work/out" 2>"$work/err" &
pid=$!
sleep 0.2
kill -INT "$pid" 2>/dev/null
wait "$pid"
got=$?
[ "$got" = 0 ] || [ "$got" = 1 ] || fail "interrupted export exited $got: $(cat "$work/err")"
[ -z "$(find "$work/int" -name 'cid*' -o -name '.mcard-*' 2>/dev/null)" ] || fail "temporary files left after Ctrl-C"
# The record lists only files that were finished, each as it is.
if [ -f "$work/int/.mcard/record.db" ]; then expect 0 verify "$work/int"; fi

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

# SIGTERM and SIGHUP stop like the first Ctrl-C: the file being written is
# finished, the export says it stopped and exits 1.
for sig in TERM HUP; do
  "$mcard" export --out "$work/sig$sig" --card "$work/card.img" >"$work/out" 2>"$work/err" &
  pid=$!
  sleep 0.2
  kill -"$sig" "$pid" 2>/dev/null
  wait "$pid"
  got=$?
  [ "$got" = 0 ] || [ "$got" = 1 ] || fail "export after SIG$sig exited $got: $(cat "$work/err")"
  [ -z "$(find "$work/sig$sig" -name '.mcard-*' 2>/dev/null)" ] || fail "temporary files left after SIG$sig"
done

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

# A killed export's temporaries go with the next export into the folder.
"$mcard" export --out "$work/killed" --card "$work/card.img" >/dev/null 2>&1 &
pid=$!
sleep 0.2
kill -KILL "$pid" 2>/dev/null
wait "$pid"
mkdir -p "$work/killed/.mcard-$pid.tmp" && chmod 700 "$work/killed/.mcard-$pid.tmp" && : >"$work/killed/.mcard-$pid.tmp/x.mp4"
expect 0 export --out "$work/killed" --card "$work/card.img"
grep -q 'temporary file' "$work/out" || fail "removal of a killed export's files not said: $(cat "$work/out")"
[ -z "$(find "$work/killed" -name '.mcard-*')" ] || fail "a killed export's temporaries stayed"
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
grep -q '^1 file, about' "$work/out" || fail "dry run total: $(cat "$work/out")"
[ -e "$work/sync" ] && fail "a dry run made the folder"
expect 0 export --out "$work/sync" --card "$work/card.img" --new-only --dry-run --json
command -v python3 >/dev/null && { python3 - "$work/out" <<'PY' || fail "dry run --json: $(cat "$work/out")"; }
import json, sys
plan = json.load(open(sys.argv[1]))
assert plan["total_files"] == 4 and len(plan["files"]) == 4, plan
assert plan["files"][0]["name"] == "1jfiegerukz3a/video/2024-03-05/2024-03-05_070809_30sec.mp4", plan
assert plan["total_bytes"] == sum(f["bytes"] for f in plan["files"]), plan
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
echo "mcard_cli: ok"
