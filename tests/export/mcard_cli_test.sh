#!/bin/sh
# mcard end to end: usage, version, and an export that finds no card, which
# must say so, exit 3 and write nothing.
set -u
mcard=$1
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
expect 1 list --json
expect 1 check

: >"$work/empty.img"
cd "$work" || fail "cd"
for card in "" "$work/empty.img"; do
  if [ -z "$card" ]; then expect 3 export --out "$work/out1"; else expect 3 export --out "$work/out1" --card "$card"; fi
  grep -q 'No camera card found' "$work/err" || fail "no-card message missing: $(cat "$work/err")"
  [ ! -e "$work/out1" ] || fail "the export folder was made"
  [ -z "$(ls -A "$work" | grep -v -e '^out$' -e '^err$' -e '^empty.img$')" ] || fail "files were written: $(ls -A "$work")"
done
echo "mcard_cli: ok"
