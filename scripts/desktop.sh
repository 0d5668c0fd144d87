#!/usr/bin/env bash
# Starts the desktop client. Builds it into build/ when needed, copies its
# start pages into a run directory (the pages, the "debug" marker and the
# browser's "cache" are taken from there) and runs it from that directory.
#   bash scripts/desktop.sh [RUN_DIR [--no-sandbox]]
# RUN_DIR defaults to build/run. The client refuses to run as root unless
# given --no-sandbox (containers). Without a display it runs under a
# virtual X server (xvfb-run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
[ -x build/bin/orvale ] || TARGETS=orvale bash scripts/build.sh build -DCARD_DESKTOP=ON
run=${1:-build/run}
shift || true
mkdir -p "$run"
cp build/bin/request.html build/bin/Error.html build/bin/export.css build/bin/export.js "$run"/
cd "$run"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "desktop: no display; running under a virtual X server" >&2
  # No GPU there: software rendering for the window and the pages.
  export QT_QUICK_BACKEND=software
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --disable-gpu"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$root/build/bin/orvale" "$@"
fi
exec "$root/build/bin/orvale" "$@"
