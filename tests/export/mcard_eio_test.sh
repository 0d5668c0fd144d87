#!/bin/sh
# mcard on a card whose reads fail at one sector (a preloaded shim fails
# the preads there): a worn metadata sector costs nothing, a worn data
# sector only the records in it, and a card that went away (ENODEV) is not
# read around. Arguments: mcard, mkcard, smss_inspect, the shim.
set -u
mcard=$1
mkcard=$2
inspect=$3
shim=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The shim comes before a sanitizer's runtime.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
export ASAN_OPTIONS

"$mkcard" "$work/card.img" --camera 11111111 --camera 22222222 --camera 33333333 --recordings 2 --length 60 \
  --segment 30 --gap 120 --card-size 384 --cluster-size 1 >/dev/null 2>&1 || fail "mkcard"
files() { find "$1" -name '*.mp4' -printf '%P %s\n' | sort; }
"$mcard" export --out "$work/clean" --card "$work/card.img" >/dev/null 2>&1 || fail "clean export"
clean=$(files "$work/clean")
[ -n "$clean" ] || fail "clean export wrote nothing"
# A closed cluster and an open one.
closed=$("$inspect" "$work/card.img" 2>/dev/null | sed -n 's/^cluster \([0-9]*\): state b,.*write_permit 0.*/\1/p' | head -1)
open=$("$inspect" "$work/card.img" 2>/dev/null | sed -n 's/^cluster \([0-9]*\): state b,.*write_permit 1.*/\1/p' | head -1)
{ [ -n "$closed" ] && [ -n "$open" ]; } || fail "no closed and open cluster on the card"
mib=1048576

# export NAME ERRNO POS [EXIT]: exports a fresh copy whose sector at POS
# fails; the export must exit EXIT (0). The engine's log, which says what
# was read around, is on stderr.
run() {
  cp --sparse=always "$work/card.img" "$work/$1.img"
  EIO_SHIM_FILE="/$1.img" EIO_SHIM_RANGES="$3+512" EIO_SHIM_ERRNO=$2 LD_PRELOAD=$shim \
    "$mcard" export --verbose --out "$work/$1" --card "$work/$1.img" >"$work/out" 2>"$work/err"
  got=$?
  [ "$got" = "${4:-0}" ] || fail "$1: exited $got: $(tail -3 "$work/err")"
}

for c in "$closed" "$open"; do
  for s in head:0 stat:1 index:2047; do
    name=${s%%:*}$c
    run "$name" 5 $(( c * mib + ${s#*:} * 512 ))
    [ "$(files "$work/$name")" = "$clean" ] || fail "worn $name sector cost recordings: $(files "$work/$name")"
    # A closed cluster is described by its info entry: its head and stat
    # are not read at all.
    if [ "$c" = "$open" ] || [ "$name" = "index$c" ]; then
      grep -q 'unreadable, read as zeros' "$work/err" || fail "worn $name sector not read around"
    fi
  done
done

# A worn sector in a segment's data: one file loses the records in it.
data=$(( closed * mib + 1024 + 512 + 100 * 512 ))
run data 5 "$data"
echo "$clean" >"$work/clean.list"
files "$work/data" >"$work/data.list"
[ "$(cut -d' ' -f1 "$work/data.list")" = "$(cut -d' ' -f1 "$work/clean.list")" ] || fail "worn data sector lost a file"
[ "$(diff "$work/clean.list" "$work/data.list" | grep -c '^>')" -le 1 ] || fail "worn data sector changed more than one file"
grep -q '(512 bytes) of recordings could not be read' "$work/out" || fail "loss not said: $(cat "$work/out")"

# A card that went away (ENODEV) is not read around: the export fails as
# removed, not as damage.
run gone 19 "$data" 1
grep -q 'read as zeros' "$work/err" && fail "a removed card was read around"
grep -q '^mcard: The card was removed.$' "$work/err" || fail "removed card not said: $(tail -3 "$work/err")"
echo "mcard eio: ok"
