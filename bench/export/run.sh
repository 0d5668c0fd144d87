#!/usr/bin/env bash
# The main job end to end on a generated card: RECORD_SECONDS (default 3000)
# of 640x360 H.264 at 25 fps with AAC, in 10-second segments of about 7 MB
# (more than the 3 MiB segment buffer), over 2 GiB in all. Prints:
#   - card MB/s exported by `mcard export`,
#   - its peak memory beyond what the program takes with no card (the
#     codec libraries and the program itself),
#   - its wall time against `ffmpeg -c copy` remuxing the same H.264 and AAC
#     streams to MP4, and against reading the same number of card bytes raw,
#   - the ratio of its wall time to `cp` and to `dd bs=1M` of the same
#     number of recording bytes from one file to another (median of 5
#     interleaved rounds, page cache warm; target: no slower than cp), and
#     the same from the best of the 5 rounds (on a virtual machine a run may
#     take several times as long for reasons of the host's),
#   - the processor time of the export and of cp, and the least wall time
#     the export could take were its work spread evenly over every core
#     (a ratio to cp above 1 there means the target needs more cores or
#     less work, not more threads),
#   - what the recorded digest of the written files costs on its own
#     (HASH, default xxh128: xxh128sum; HASH=sha256: openssl dgst, which
#     uses the processor's SHA instructions as the export does; warm): all
#     of them, and the last one, whose digest can only start once the
#     export wrote its header, so it adds to the wall time.
# All three read the card warm (it is read once beforehand). Where the page
# cache can be dropped (root), the export and the raw read are also timed
# cold: caches dropped before each run. And where the block I/O controller
# allows (root, losetup, cgroup v1 blkio or v2 io), both read the card as a
# card reader delivers it: a read-only loop device held to READER_MBPS
# (default 90 MB/s, a UHS-I reader), cold.
# Targets: ratio to ffmpeg <= 1.0; at least 60% of the raw read speed; peak
# memory under 64 MiB.
#
# BUILD_DIR (default build) holds bin/mcard and bin/mkcard
# (cmake --build build --target bench_export). The card is kept in
# BUILD_DIR/bench-export/ and made again only when missing.
set -euo pipefail
seconds=${RECORD_SECONDS:-3000}
hash=${HASH:-xxh128}  # mcard export --hash
. "$(dirname "$0")/common.sh"
card=$cache/card-$seconds.img
# About 0.73 MB of media per second, and room for the store's own records.
card_mib=$((seconds * 73 / 100 + 256))
make_card "$card" "$seconds s of recordings, $card_mib MiB image" --camera 12345678 --recordings 1 \
  --length "$seconds" --segment 10 --picture 640x360 --fps 25 --qp 26 --card-size "$card_mib" --cluster-size 64

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }
# best CMD...: the shortest wall time of ROUNDS runs (the machine is shared);
# $before, when set, runs untimed before each run.
rounds=${ROUNDS:-3}
before=""
best() {
  local t0 t1 s b=""
  for _ in $(seq "$rounds"); do
    [ -z "$before" ] || $before
    t0=$(now)
    "$@"
    t1=$(now)
    s=$(elapsed "$t0" "$t1")
    b=$(awk -v a="$s" -v b="${b:-$s}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$b"
}

data_bytes=$("$build/bin/mcard" list --card "$card" --json 2>/dev/null |
  grep -o '"data_len":[0-9]*' | awk -F: '{ s += $2 } END { printf "%.0f\n", s }')
blocks=$(((data_bytes + 3145727) / 3145728))
cat "$card" > /dev/null  # warm

export_once() {
  rm -rf "$work/out"
  "$build/bin/mcard" export --hash "$hash" --out "$work/out" --card "$card" > /dev/null
}
ours=$(best export_once)
# Peak resident memory of one more run, and of the program with no card
# (libraries and start-up).
# (GNU time, Debian package "time"; without it the figure is left out.)
rm -rf "$work/out"
peak_kib=0
base_kib=0
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f '%M' -o "$work/rss" "$build/bin/mcard" export --hash "$hash" --out "$work/out" --card "$card" > /dev/null
  peak_kib=$(tail -n 1 "$work/rss")
  : > "$work/empty.img"
  /usr/bin/time -f '%M' -o "$work/rss0" "$build/bin/mcard" check --card "$work/empty.img" > /dev/null 2>&1 || true
  base_kib=$(tail -n 1 "$work/rss0")
else
  echo "run.sh: /usr/bin/time is missing (package time): no memory figure" >&2
  "$build/bin/mcard" export --hash "$hash" --out "$work/out" --card "$card" > /dev/null
fi
files=$(find "$work/out" -name '*.mp4' | sort)

# ffmpeg remuxing the same streams (taken from our files beforehand).
for f in $files; do
  ffmpeg -v error -i "$f" -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 - >> "$work/in.h264"
  ffmpeg -v error -i "$f" -map 0:a -c copy -f adts - >> "$work/in.aac"
done
remux() {
  ffmpeg -v error -y -f h264 -framerate 25 -i "$work/in.h264" -i "$work/in.aac" -c copy -f mp4 "$work/remux.mp4"
}
ffmpeg_s=$(best remux)
rm -f "$work/remux.mp4" "$work/in.h264" "$work/in.aac"

# The same number of card bytes read raw, in 3 MiB blocks as the engine;
# and copied raw into a file, which pays for writing them as the export does.
raw_read() { dd if="$card" of=/dev/null bs=3M count="$blocks" status=none; }
raw_copy() { dd if="$card" of="$work/copy.bin" bs=3M count="$blocks" status=none; rm -f "$work/copy.bin"; }
raw=$(best raw_read)
copy=$(best raw_copy)

# The export against copying the same number of recording bytes from one
# file to another: cp (an in-kernel copy) and dd with 1 MiB blocks (through
# user space). Interleaved rounds with the page cache warm; the median.
media=$work/media.bin
head -c "$data_bytes" "$card" > "$media"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
least() { sort -n | head -n 1; }
timed() {
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  elapsed "$t0" "$t1"
}
cp_once() { cp "$media" "$work/cp.bin"; }
dd_once() { dd if="$media" of="$work/dd.bin" bs=1M status=none; }
# Each starts with nothing of the others' left to write back.
settle() { rm -rf "$work/out" "$work/cp.bin" "$work/dd.bin"; sync; }
: > "$work/t_ours"
: > "$work/t_cp"
: > "$work/t_dd"
for _ in 1 2 3 4 5; do
  settle
  timed export_once >> "$work/t_ours"
  settle
  timed cp_once >> "$work/t_cp"
  settle
  timed dd_once >> "$work/t_dd"
done

# Processor time (user + sys) of the export and of cp, median of 3 each
# with the page cache as warm as above: the least wall time the export could
# take, were its work spread evenly over every core, against cp's wall time
# (cp works on one core).
cores=$(nproc)
cpu_ours=0
cpu_cp=0
if [ -x /usr/bin/time ]; then
  : > "$work/c_ours"
  : > "$work/c_cp"
  for _ in 1 2 3; do
    settle
    /usr/bin/time -f '%U %S' -o "$work/cpu" "$build/bin/mcard" export --hash "$hash" --out "$work/out" --card "$card" > /dev/null
    awk '{ print $1 + $2 }' "$work/cpu" >> "$work/c_ours"
    settle
    /usr/bin/time -f '%U %S' -o "$work/cpu" cp "$media" "$work/cp.bin"
    awk '{ print $1 + $2 }' "$work/cpu" >> "$work/c_cp"
  done
  settle
  cpu_ours=$(median < "$work/c_ours")
  cpu_cp=$(median < "$work/c_cp")
fi
rm -f "$work/cp.bin" "$work/dd.bin" "$media"

# The digest alone, over the files of one more export.
export_once
if [ "$hash" = sha256 ]; then
  digest() { openssl dgst -sha256 "$@" > /dev/null; }
else
  digest() { xxh128sum "$@" > /dev/null; }
fi
# shellcheck disable=SC2086 # the names hold no blanks
digest_all=$(timed digest $files)
digest_last=$(timed digest "$(echo "$files" | tail -n 1)")
rm -rf "$work/out"
med_ours=$(median < "$work/t_ours")
med_cp=$(median < "$work/t_cp")
med_dd=$(median < "$work/t_dd")
min_ours=$(least < "$work/t_ours")
min_cp=$(least < "$work/t_cp")

# Cold: the card's bytes come from the device, as they do from a card reader.
cold_ours=0
cold_raw=0
drop() { rm -rf "$work/out"; sync; echo 3 > /proc/sys/vm/drop_caches; }
if [ -w /proc/sys/vm/drop_caches ]; then
  before=drop
  cold_ours=$(best export_once)
  cold_raw=$(best raw_read)
  before=""
else
  echo "run.sh: the page cache cannot be dropped here (needs root): no cold figures" >&2
fi

# Through a card reader's speed.
reader_mbps=${READER_MBPS:-90}
reader_ours=0
reader_raw=0
loop=""
group=""
reader_done() {
  [ -z "$group" ] || rmdir "$group" 2>/dev/null || true
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
}
trap 'reader_done; rm -rf "$work"' EXIT
# Sets loop and group (the card as a throttled device), or returns 1.
reader_setup() {
  [ -w /proc/sys/vm/drop_caches ] || return 1
  loop=$(losetup -f --show -r "$card" 2>/dev/null) || { loop=""; return 1; }
  local dev bps=$((reader_mbps * 1000000)) v2
  dev=$(lsblk -dno MAJ:MIN "$loop" | tr -d ' ')
  v2=$(findmnt -t cgroup2 -no TARGET | head -n 1)
  if [ -d /sys/fs/cgroup/blkio ]; then
    group=/sys/fs/cgroup/blkio/mcard-bench-$$
    mkdir "$group" && echo "$dev $bps" > "$group/blkio.throttle.read_bps_device" || return 1
  elif [ -n "$v2" ] && grep -qw io "$v2/cgroup.controllers" 2>/dev/null; then
    echo +io > "$v2/cgroup.subtree_control" 2>/dev/null || true
    group=$v2/mcard-bench-$$
    mkdir "$group" && echo "$dev rbps=$bps" > "$group/io.max" || return 1
  else
    return 1
  fi
}
# Runs CMD... in the throttled group.
throttled() { (echo "$BASHPID" > "$group/cgroup.procs" && "$@"); }
if reader_setup; then
  reader_export() { drop; "$build/bin/mcard" export --hash "$hash" --out "$work/out" --card "$loop" > /dev/null 2>&1; }
  reader_read() { drop; dd if="$loop" of=/dev/null bs=3M count="$blocks" iflag=direct status=none; }
  reader_ours=$(timed throttled reader_export)
  reader_raw=$(timed throttled reader_read)
  rm -rf "$work/out"
else
  echo "run.sh: no throttled card reader here (needs root, losetup and the blkio or io cgroup controller): no reader figures" >&2
fi

awk -v bytes="$data_bytes" -v ours="$ours" -v ff="$ffmpeg_s" -v raw="$raw" -v copy="$copy" -v peak="$peak_kib" \
  -v base="$base_kib" -v n="$(echo "$files" | wc -w)" -v rounds="$rounds" -v cold_ours="$cold_ours" -v cold_raw="$cold_raw" \
  -v med_ours="$med_ours" -v med_cp="$med_cp" -v med_dd="$med_dd" -v digest_all="$digest_all" \
  -v digest_last="$digest_last" -v reader_ours="$reader_ours" -v reader_raw="$reader_raw" -v reader_mbps="$reader_mbps" \
  -v min_ours="$min_ours" -v min_cp="$min_cp" -v hash="$hash" -v cpu_ours="$cpu_ours" -v cpu_cp="$cpu_cp" \
  -v cores="$cores" 'BEGIN {
  mb = bytes / 1e6
  printf "card data exported:   %.0f MB of recordings in %d MP4 files (best of %d runs each)\n", mb, n, rounds
  printf "mcard export:         %.2f s, %.1f MB/s\n", ours, mb / ours
  printf "peak memory:          %.1f MiB beyond the %.1f MiB of the program with no card (%.1f MiB in all)\n",
         (peak - base) / 1024, base / 1024, peak / 1024
  printf "ffmpeg -c copy:       %.2f s; ratio ours/ffmpeg %.2f (target <= 1.0)\n", ff, ours / ff
  printf "raw read (dd):        %.2f s, %.1f MB/s; ours is %.0f%% of it (target >= 60%%)\n",
         raw, mb / raw, 100 * raw / ours
  printf "raw copy to a file:   %.2f s, %.1f MB/s; ours is %.0f%% of it\n", copy, mb / copy, 100 * copy / ours
  printf "against copying the bytes (median of 5 interleaved rounds, warm): export %.2f s, cp %.2f s, dd bs=1M %.2f s\n",
         med_ours, med_cp, med_dd
  printf "ratio export/cp:      %.2f (target <= 1.0)\n", med_ours / med_cp
  printf "ratio export/dd:      %.2f\n", med_ours / med_dd
  printf "best of the 5 rounds: export %.2f s, cp %.2f s; ratio export/cp %.2f\n", min_ours, min_cp, min_ours / min_cp
  if (cpu_ours > 0)
    printf "processor time:       export %.2f s, cp %.2f s; spread over %d cores the export would take at least %.2f s, %.2f of cp'"'"'s wall time\n",
           cpu_ours, cpu_cp, cores, cpu_ours / cores, cpu_ours / cores / med_cp
  printf "%s of the files: %.2f s on one core, %.2f s of it for the last file\n", hash, digest_all, digest_last
  if (cold_ours > 0)
    printf "cold (caches dropped): mcard export %.1f MB/s, raw read %.1f MB/s; ours is %.0f%% of it (target >= 60%%)\n",
           mb / cold_ours, mb / cold_raw, 100 * cold_raw / cold_ours
  if (reader_ours > 0)
    printf "card reader at %d MB/s (cold): mcard export %.2f s, raw read %.2f s; ratio %.2f\n",
           reader_mbps, reader_ours, reader_raw, reader_ours / reader_raw
}'
