#!/bin/sh
# mcard export --out A --out B: both folders get the same files from one
# read of the card, each with its own record and read-back; what fails in
# one folder is told for that folder and leaves the other whole.
# Arguments: mcard, mkcard, the shim that changes a byte on the disk.
set -u
mcard=$1
mkcard=$2
shim=$3
work=$(mktemp -d)
trap 'umount "$work/full" 2>/dev/null; umount "$work/ro" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work" || fail "cd"
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
export ASAN_OPTIONS
has() { grep -qxF -e "$1" "$2" || fail "$2 lacks the line '$1': $(cat "$2")"; }
# The files below a folder, its record and reports left out.
files() { (cd "$1" && find . -type f ! -path './.mcard/*' ! -name 'report.*' | sort); }
# verifies DIR N: mcard verify finds the N files of DIR's record as exported.
verifies() {
  "$mcard" verify "$1" >verify 2>&1 || fail "verify $1: $(cat verify)"
  grep -q "^Checked $2 files: $2 as exported," verify || fail "verify $1: $(cat verify)"
}

"$mkcard" card.img --camera 12345678 --recordings 2 --length 7 --segment 10 --gap 60 >/dev/null 2>&1 ||
  fail "mkcard failed"
serial=1jfiegerukz3a

# Both folders get the same files, byte for byte, and each record lists
# what its folder holds; the card is read as often as for one folder.
"$mcard" export --card card.img --out one >out 2>err || fail "one folder: $(cat err)"
read_once=$(grep '^Read .* of the card' out)
"$mcard" export --card card.img --out a --out b --verify --report >out 2>err || fail "two folders: $(cat err)"
has "$read_once" out
has 'Copied to b: 2 files, 2 snapshots.' out
# Each folder reads back all four of its files, snapshots included.
[ "$(grep -cx 'Read back from the disk: 4 files as written.' out)" = 2 ] || fail "read back: $(cat out)"
has 'Wrote report.html and report.json into a.' out
has 'Wrote report.html and report.json into b.' out
[ "$(files a)" = "$(files one)" ] && [ "$(files b)" = "$(files one)" ] || fail "not the same files: $(files a) / $(files b)"
for f in $(files a); do cmp -s "a/$f" "b/$f" || fail "$f differs between the folders"; done
verifies a 4
verifies b 4
grep -q '"name": "'$serial'/video/' b/report.json || fail "b's report lists no file"

# A byte changed on the disk in b only: b's copy is named, a's files pass.
name=$(cd a && find . -name '*.mp4' | sort | head -1 | cut -c3-)
EIO_SHIM_FILE="/flip-b/$name" EIO_SHIM_FLIP=5000 LD_PRELOAD=$shim \
  "$mcard" export --card card.img --out flip-a --out flip-b --verify >out 2>err
[ $? = 1 ] || fail "a changed copy in b did not fail the export: $(cat out)"
has 'Read back from the disk: 4 files as written.' out
has 'Read back from the disk: 3 files as written, 1 file NOT as written:' out
has "  $name" out
has 'mcard: Some files on the disk differ from what was written; the summary says which.' err
verifies flip-a 4
"$mcard" verify flip-b >verify 2>&1 && fail "verify passed b's changed file"
grep -q "^$name: content changed" verify || fail "verify flip-b: $(cat verify)"

# b's video folder is a link: b gets no video and says so, a gets all.
mkdir -p planted/$serial elsewhere && ln -s ../../elsewhere planted/$serial/video
"$mcard" export --card card.img --out whole --out planted >out 2>err
[ $? = 1 ] || fail "a failing second folder did not fail the export: $(cat out)"
has 'Copied to planted: 0 of 2 files, 2 snapshots.' out
has "The first failure: planted/$serial/video: it is a link or not a folder (--verbose names each)." out
has 'mcard: Some files could not be written; the summary says which.' err
[ -z "$(ls elsewhere)" ] || fail "a file went through the link"
[ "$(files whole)" = "$(files one)" ] || fail "the first folder lost files: $(files whole)"
verifies whole 4
verifies planted 2

# b's disk fills up: a keeps every file and its record.
if [ "$(id -u)" = 0 ] && mkdir full && mount -t tmpfs -o size=180k tmpfs full 2>/dev/null; then
  "$mcard" export --card card.img --out kept --out full/b >out 2>err
  [ $? = 1 ] || fail "a full second folder did not fail the export: $(cat out)"
  has 'Stopped: disk full.' out
  grep -q '^Copied to full/b: [01] of 2 files' out || fail "full: $(cat out)"
  [ "$(files kept)" = "$(files one)" ] || fail "the first folder lost files beside a full one: $(files kept)"
  verifies kept 4
else
  echo "no tmpfs of our own: the full second folder is not tried" >&2
fi

# A read-only second folder is refused before the card is read: the first
# folder's earlier export stays as it was.
mkdir -p ro
if [ "$(id -u)" != 0 ]; then chmod 555 ro; else mount -t tmpfs -o ro tmpfs ro 2>/dev/null; fi
if [ -w ro ]; then echo "no read-only folder here: it is not tried" >&2; else
  before=$(cd one && find . -type f -exec cksum {} + | sort)
  "$mcard" export --card card.img --out one --out ro/b >out 2>err
  [ $? = 1 ] || fail "a read-only second folder was taken: $(cat out)"
  grep -q '^mcard: The second export folder ro/b cannot be made: ro is \(not writable\|on a read-only file system\)\.$' err ||
    fail "read-only: $(cat err)"
  [ "$(cd one && find . -type f -exec cksum {} + | sort)" = "$before" ] || fail "the first folder changed"
  verifies one 4
fi

# How the two folders are asked for.
# exit|stderr line|arguments
while IFS='|' read -r code says args; do
  [ -n "$code" ] || continue
  eval "set -- $args"
  "$mcard" "$@" >out 2>err
  got=$?
  [ "$got" = "$code" ] || fail "mcard $* exited $got: $(cat err)"
  has "$says" err
done <<'EOF'
2|mcard: Option --out is given more than twice. Try 'mcard --help'.|export --card card.img --out x --out y --out z
2|mcard: Option --out names the same folder twice. Try 'mcard --help'.|export --card card.img --out x --out x
1|mcard: The second export folder ./one is the first one.|export --card card.img --out one --out ./one
2|mcard: Option --new-only goes with one --out: each folder's record holds its own files. Try 'mcard --help'.|export --card card.img --out x --out y --new-only
EOF
"$mcard" export --card card.img --out d1 --out d2 --dry-run >out 2>err || fail "dry run: $(cat err)"
has 'Each would be written into d1 and copied into d2.' out
"$mcard" export --card card.img --out d1 --out d2 --dry-run --json >out 2>err || fail "dry run --json: $(cat err)"
grep -qE ',"folder":"d1","copy_folder":"d2"[,}]' out || fail "dry run --json: $(cat out)"
[ ! -e d1 ] && [ ! -e d2 ] || fail "the dry run made a folder"
echo ok
