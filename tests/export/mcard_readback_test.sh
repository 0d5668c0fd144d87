#!/bin/sh
# mcard export --verify reads every file back from the disk once written,
# snapshots too: a byte the disk changed (a preloaded shim changes it as the file is dropped
# from the cache) is caught and named, and the export fails; the record
# keeps the digest of what was written, so mcard verify names it too.
# Arguments: mcard, mkcard, the shim.
set -u
mcard=$1
mkcard=$2
shim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
export ASAN_OPTIONS

"$mkcard" "$work/card.img" --camera 12345678 --recordings 2 --length 7 --segment 10 --gap 60 \
  --no-snapshots >/dev/null 2>&1 || fail "mkcard failed"

"$mcard" export --out "$work/good" --card "$work/card.img" --verify >"$work/out" 2>"$work/err" ||
  fail "clean export failed: $(cat "$work/err")"
grep -qx 'Read back from the disk: 2 files as written.' "$work/out" || fail "clean summary: $(cat "$work/out")"

# The first file's byte 5000 changes on the disk between writing and reading back.
name=$(find "$work/good" -name '*.mp4' -printf '%P\n' | sort | head -1)
other=$(find "$work/good" -name '*.mp4' -printf '%P\n' | sort | tail -1)
[ -n "$name" ] && [ "$name" != "$other" ] || fail "not two files: $name $other"
EIO_SHIM_FILE="/$(basename "$name")" EIO_SHIM_FLIP=5000 LD_PRELOAD=$shim \
  "$mcard" export --out "$work/bad" --card "$work/card.img" --verify >"$work/out" 2>"$work/err"
[ $? = 1 ] || fail "a changed copy did not fail the export: $(cat "$work/out")"
grep -qx 'Read back from the disk: 1 file as written, 1 file NOT as written:' "$work/out" ||
  fail "summary: $(cat "$work/out")"
grep -qx "  $name" "$work/out" || fail "the changed file is not named: $(cat "$work/out")"
grep -q "$other" "$work/out" && fail "the good file is named: $(cat "$work/out")"
grep -q 'differ from what was written' "$work/err" || fail "message: $(cat "$work/err")"
cmp -s "$work/good/$other" "$work/bad/$other" || fail "the good file differs"
"$mcard" verify "$work/bad" >"$work/verify" 2>&1 && fail "verify passed a changed file"
grep -q "^$name: content changed" "$work/verify" || fail "verify: $(cat "$work/verify")"

# Snapshots are read back as videos are: one changed on the disk is named.
"$mkcard" "$work/snap.img" --camera 12345678 --recordings 2 --length 7 --segment 10 --gap 60 >/dev/null 2>&1 ||
  fail "mkcard with snapshots failed"
"$mcard" export --out "$work/snap" --card "$work/snap.img" --verify >"$work/out" 2>"$work/err" ||
  fail "export with snapshots failed: $(cat "$work/err")"
grep -qx 'Read back from the disk: 4 files as written.' "$work/out" || fail "snapshots summary: $(cat "$work/out")"
jpg=$(find "$work/snap" -name '*.jpg' -printf '%P\n' | sort | head -1)
[ -n "$jpg" ] || fail "no snapshot"
EIO_SHIM_FILE="/$(basename "$jpg")" EIO_SHIM_FLIP=100 LD_PRELOAD=$shim \
  "$mcard" export --out "$work/snapbad" --card "$work/snap.img" --verify >"$work/out" 2>"$work/err"
[ $? = 1 ] || fail "a changed snapshot did not fail the export: $(cat "$work/out")"
grep -qx 'Read back from the disk: 3 files as written, 1 file NOT as written:' "$work/out" ||
  fail "snapshot summary: $(cat "$work/out")"
grep -qx "  $jpg" "$work/out" || fail "the changed snapshot is not named: $(cat "$work/out")"
"$mcard" verify "$work/snapbad" >"$work/verify" 2>&1 && fail "verify passed a changed snapshot"
grep -q "^$jpg: content changed" "$work/verify" || fail "verify snapshot: $(cat "$work/verify")"

# Without --verify nothing is read back: the shim changes nothing.
EIO_SHIM_FILE="/$(basename "$name")" EIO_SHIM_FLIP=5000 LD_PRELOAD=$shim \
  "$mcard" export --out "$work/plain" --card "$work/card.img" >"$work/out" 2>"$work/err" ||
  fail "export without --verify: $(cat "$work/err")"
grep -q 'Read back' "$work/out" && fail "read back without --verify: $(cat "$work/out")"
echo ok
