#!/usr/bin/env bash
# The card browser of the desktop client, on a virtual desktop (as run.sh):
# a generated card of 20,040 segments (334 recordings of 10 minutes in 10 s
# segments) is listed and drawn, thumbnails are made, and a 10-minute
# recording is previewed. Prints the time for list_card, the time to draw
# the timeline (target < 500 ms), the time to the first thumbnail and to
# each of the next ten (target < 200 ms each after the first) and the time
# from the click to the preview playing (target < 1 s).
#
# BUILD_DIR (default build) holds bin/orvale, bin/mkcard and the pages.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
for program in orvale mkcard; do
  [ -x "$build/bin/$program" ] || { echo "browse.sh: $build/bin/$program is missing" >&2; exit 2; }
done
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
cp "$build"/bin/{export.css,export.js,timeline.js,Error.html} "$run"/
"$build/bin/mkcard" "$run/card.img" --camera 12345678 --recordings 334 --length 600 --segment 10 --fps 1 \
  --gap 300 --card-size 2048 >/dev/null
# The shipped page, driven: each figure is written (export_ctrl) as a file
# of milliseconds.
cat >"$run/bench.js" <<'JS'
window.addEventListener('load', function () {
  var put = function (name, ms) { export_ctrl(name + '.txt', String(Math.round(ms))); };
  var t0 = performance.now();
  var drawn = cardBrowser.load();
  put('list', performance.now() - t0 - drawn);
  put('draw', drawn);
  var recs = cardBrowser.cameras()[0].recordings, cam = cardBrowser.cameras()[0].serial, i = 0, times = [];
  (function next() {
    var r = recs[i], start = performance.now();
    (function ask() {
      if (thumbnail(cam, String(r.cid), String(r.sid)) === '') { setTimeout(ask, 5); return; }
      times.push(performance.now() - start);
      if (++i <= 10) { next(); return; }
      put('thumb_first', times[0]);
      put('thumb_next_max', Math.max.apply(null, times.slice(1)));
      var v = document.getElementById('preview'), clicked = performance.now();
      v.muted = true;
      v.addEventListener('playing', function () { put('preview', performance.now() - clicked); put('done', 1); });
      cardBrowser.play(0, recs[200]);
    })();
  })();
});
JS
sed 's|</head>|<script src="bench.js"></script></head>|' "$build/bin/request.html" >"$run/request.html"
export HOME=$run MCARD_CARDS=$run/card.img XDG_DATA_HOME=$run/data
unset QT_QUICK_BACKEND QTWEBENGINE_CHROMIUM_FLAGS
"$root/tests/shell/x11_desktop.sh" python3 - "$build/bin/orvale" "$run" <<'PY'
import os, subprocess, sys, time
program, run = sys.argv[1], sys.argv[2]
args = [program] + (["--no-sandbox"] if os.geteuid() == 0 else [])
proc = subprocess.Popen(args, cwd=run, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
page = os.path.join(os.environ["XDG_DATA_HOME"], "orvale", "page")
try:
    start = time.monotonic()
    while not os.path.exists(os.path.join(page, "done.txt")):
        if proc.poll() is not None or time.monotonic() - start > 300:
            sys.exit("browse.sh: the page did not finish")
        time.sleep(0.1)
    ms = lambda name: int(open(os.path.join(page, name + ".txt")).read())
    print(f"list_card of 20,040 segments: {ms('list')} ms")
    print(f"timeline drawn: {ms('draw')} ms (target < 500 ms)")
    print(f"first thumbnail: {ms('thumb_first')} ms; next ten, slowest: {ms('thumb_next_max')} ms (target < 200 ms)")
    print(f"click to a 10-minute preview playing: {ms('preview')} ms (target < 1000 ms)")
finally:
    proc.terminate()
    proc.wait(timeout=10)
PY
