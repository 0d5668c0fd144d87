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

# changed CARD NAME AT DIR SUMMARY: byte AT of the file NAME changes on the
# disk between writing and reading back, in an export of CARD into DIR: the
# export fails, its summary says SUMMARY and names the file, and so does
# mcard verify.
changed() {
  EIO_SHIM_FILE="/$(basename "$2")" EIO_SHIM_FLIP=$3 LD_PRELOAD=$shim \
    "$mcard" export --out "$4" --card "$1" --verify >"$work/out" 2>"$work/err"
  [ $? = 1 ] || fail "a changed $2 did not fail the export: $(cat "$work/out")"
  grep -qx "$5" "$work/out" || fail "summary: $(cat "$work/out")"
  grep -qx "  $2" "$work/out" || fail "the changed file is not named: $(cat "$work/out")"
  grep -q 'differ from what was written' "$work/err" || fail "message: $(cat "$work/err")"
  "$mcard" verify "$4" >"$work/verify" 2>&1 && fail "verify passed a changed $2"
  grep -q "^$2: content changed" "$work/verify" || fail "verify: $(cat "$work/verify")"
}

"$mkcard" "$work/card.img" --camera 12345678 --recordings 2 --length 7 --segment 10 --gap 60 \
  --no-snapshots >/dev/null 2>&1 || fail "mkcard failed"

"$mcard" export --out "$work/good" --card "$work/card.img" --verify >"$work/out" 2>"$work/err" ||
  fail "clean export failed: $(cat "$work/err")"
grep -qx 'Read back from the disk: 2 files as written.' "$work/out" || fail "clean summary: $(cat "$work/out")"

# The first file changes on the disk; the other is neither named nor changed.
name=$(find "$work/good" -name '*.mp4' -printf '%P\n' | sort | head -1)
other=$(find "$work/good" -name '*.mp4' -printf '%P\n' | sort | tail -1)
[ -n "$name" ] && [ "$name" != "$other" ] || fail "not two files: $name $other"
changed "$work/card.img" "$name" 5000 "$work/bad" 'Read back from the disk: 1 file as written, 1 file NOT as written:'
grep -q "$other" "$work/out" && fail "the good file is named: $(cat "$work/out")"
cmp -s "$work/good/$other" "$work/bad/$other" || fail "the good file differs"

# Snapshots are read back as videos are.
"$mkcard" "$work/snap.img" --camera 12345678 --recordings 2 --length 7 --segment 10 --gap 60 >/dev/null 2>&1 ||
  fail "mkcard with snapshots failed"
"$mcard" export --out "$work/snap" --card "$work/snap.img" --verify >"$work/out" 2>"$work/err" ||
  fail "export with snapshots failed: $(cat "$work/err")"
grep -qx 'Read back from the disk: 4 files as written.' "$work/out" || fail "snapshots summary: $(cat "$work/out")"
jpg=$(find "$work/snap" -name '*.jpg' -printf '%P\n' | sort | head -1)
[ -n "$jpg" ] || fail "no snapshot"
changed "$work/snap.img" "$jpg" 100 "$work/snapbad" 'Read back from the disk: 3 files as written, 1 file NOT as written:'

# Without --verify nothing is read back: the shim changes nothing.
EIO_SHIM_FILE="/$(basename "$name")" EIO_SHIM_FLIP=5000 LD_PRELOAD=$shim \
  "$mcard" export --out "$work/plain" --card "$work/card.img" >"$work/out" 2>"$work/err" ||
  fail "export without --verify: $(cat "$work/err")"
grep -q 'Read back' "$work/out" && fail "read back without --verify: $(cat "$work/out")"
echo ok
