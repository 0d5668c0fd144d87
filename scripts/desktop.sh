#!/usr/bin/env bash
# Starts the desktop client as it is installed: builds it into build/ when
# needed, installs it into build/stage (cmake --install, the layout of the
# Debian package) and runs build/stage/bin/orvale from RUN_DIR. The client
# takes its start pages from there when RUN_DIR holds "request.html" (pages
# of your own), else the installed ones from build/stage/share/orvale.
#   bash scripts/desktop.sh [RUN_DIR [--no-sandbox]]
# RUN_DIR defaults to build/stage. The client refuses to run as root unless
# given --no-sandbox (containers). Without a display it runs under a
# virtual X server (xvfb-run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
TARGETS="orvale mcard" bash scripts/build.sh build -DCARD_DESKTOP=ON
cmake --install build --prefix build/stage >build/stage.log
program=$(pwd)/build/stage/bin/orvale
run=${1:-build/stage}
shift || true
mkdir -p "$run"
cd "$run"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "desktop: no display; running under a virtual X server" >&2
  # No GPU there: software rendering for the window and the pages.
  export QT_QUICK_BACKEND=software
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --disable-gpu"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$program" "$@"
fi
exec "$program" "$@"
