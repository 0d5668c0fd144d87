#!/usr/bin/env bash
# The desktop client as a person on a desktop runs it: on a virtual X server
# with a window manager, on the OpenGL path (Mesa's software rasteriser, no
# GPU flags). Prints the time from start-up to the start page painted, the
# idle CPU of the client and its helper processes over IDLE_SECONDS
# (default 10) and their total PSS. Targets: < 3 s, < 2 %, < 300 MB.
# With SOFTWARE=1 it measures the software rendering path instead.
#
# The client as installed: BUILD_DIR (default build) is installed into
# BUILD_DIR/stage (cmake --install) and run from there, with the installed
# pages (TARGETS="orvale mcard" bash scripts/build.sh build
# -DCARD_DESKTOP=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ ! -x "$build/bin/orvale" ]; then
  echo "run.sh: $build/bin/orvale is missing; build it: TARGETS='orvale mcard' bash scripts/build.sh build -DCARD_DESKTOP=ON" >&2
  exit 2
fi
cmake --install "$build" --prefix "$build/stage" >"$build/stage.log"
pages=$build/stage/share/orvale
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
cp "$pages"/{export.css,export.js,timeline.js} "$run"/
# The shipped pages, marking the first painted frame.
mark='<script>requestAnimationFrame(function () { setTimeout(function () { export_ctrl("shown.txt", "1"); }, 0); });</script>'
for page in request.html Error.html; do
  sed "s|</body>|$mark</body>|" "$pages/$page" >"$run/$page"
done
export HOME=$run  # a fresh profile and settings
unset QT_QUICK_BACKEND
if [ "${SOFTWARE:-0}" = 1 ]; then
  echo "path: software rendering"
  export QT_QUICK_BACKEND=software QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
else
  echo "path: OpenGL (Mesa llvmpipe)"
  unset QTWEBENGINE_CHROMIUM_FLAGS
fi
"$root/tests/shell/x11_desktop.sh" python3 "$root/bench/desktop/measure.py" "$build/stage/bin/orvale" "$run" \
  "${IDLE_SECONDS:-10}"
