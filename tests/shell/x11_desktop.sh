#!/usr/bin/env bash
# Runs a command on a virtual desktop as a person would have it: an X server
# (Xvfb, X11_SCREEN, default 1600x1000x24) with a window manager (openbox;
# none with X11_WINDOW_MANAGER=none), OpenGL through Mesa's software
# rasteriser. Both end with the command.
#   x11_desktop.sh COMMAND [ARGS...]
set -euo pipefail
wm=${X11_WINDOW_MANAGER:-openbox}
for tool in Xvfb xprop $([ "$wm" = none ] || echo openbox); do
  command -v "$tool" >/dev/null || { echo "x11_desktop: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
tmp=$(mktemp -d)
xvfb_pid= wm_pid=
finish() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap finish EXIT
Xvfb -displayfd 5 -screen 0 "${X11_SCREEN:-1600x1000x24}" -nolisten tcp +extension GLX 5>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; echo "x11_desktop: the X server did not start" >&2; exit 2; }
export DISPLAY=":$(cat "$tmp/display")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
if [ "$wm" != none ]; then
  openbox --sm-disable >"$tmp/wm.log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
    { cat "$tmp/wm.log" >&2; echo "x11_desktop: the window manager did not start" >&2; exit 2; }
fi
"$@"
