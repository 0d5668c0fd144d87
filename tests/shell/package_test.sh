#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from BUILD_DIR (its
# programs built), unpacked into a fresh root, checked (dependencies
# computed, desktop entry and AppStream metadata valid, man page, the
# installed mcard exporting a card with its snapshots), and its
# client started from a folder with no pages, on a desktop (x11_desktop.sh):
# the installed export page must show. The sign is the page's title and
# address on the browser's debugging port.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
client=
finish() {
  if [ -n "$client" ]; then kill "$client" 2>/dev/null || true; wait "$client" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap finish EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$tmp"/pkg/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb"), Depends: $depends"
case $depends in *libqt6webenginewidgets6*) ;; *) fail "no Qt WebEngine in the computed dependencies" ;; esac
# libavcodec is loaded only for snapshots, from a module in the package.
case $depends in *libavcodec*) ;; *) fail "no libavcodec in the computed dependencies" ;; esac
root=$tmp/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/orvale usr/bin/mcard usr/share/orvale/request.html usr/share/orvale/Error.html \
         usr/share/orvale/timeline.js usr/share/orvale/Skins/Default/Button.png \
         usr/share/icons/hicolor/scalable/apps/orvale.svg usr/share/icons/hicolor/256x256/apps/orvale.png \
         usr/share/man/man1/mcard.1; do
  [ -e "$root/$f" ] || fail "$f is not in the package"
done
desktop-file-validate "$root/usr/share/applications/orvale.desktop" || fail "the desktop entry is not valid"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml || fail "the AppStream metadata is not valid"
man -l "$root/usr/share/man/man1/mcard.1" 2>&1 >/dev/null | grep . && fail "the man page has warnings"

# The installed mcard links no libavcodec and finds its snapshot module: an
# export writes pictures.
ldd "$root/usr/bin/mcard" | grep libavcodec && fail "mcard links libavcodec at start-up"
"$build/bin/mkcard" "$tmp/card.img" --recordings 1 --length 20 >/dev/null
"$root/usr/bin/mcard" export --card "$tmp/card.img" --out "$tmp/out" >/dev/null || fail "the installed mcard failed to export"
[ -n "$(find "$tmp/out" -name '*.jpg')" ] || fail "the installed mcard wrote no snapshot"
rm -rf "$tmp/card.img" "$tmp/out"

# The installed client, from an empty folder, as a fresh user.
mkdir -p "$tmp/empty" "$tmp/home"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
args=()
[ "$(id -u)" -eq 0 ] && args+=(--no-sandbox)  # CI runs as root
cat >"$tmp/run.sh" <<RUN
cd "$tmp/empty"
HOME="$tmp/home" XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= MCARD_CARDS= \\
  QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:$port "$root/usr/bin/orvale" ${args[*]} >"$tmp/client.log" 2>&1 &
echo \$! >"$tmp/client.pid"
/usr/bin/python3 - "$port" "$root/usr/share/orvale" <<'PY'
import json, sys, time, urllib.request
port, pages = sys.argv[1], sys.argv[2]
seen = []
for _ in range(900):
    try:
        seen = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=2))
    except OSError:
        seen = []
    for page in seen:
        if page.get("title") == "Camera card export" and page.get("url", "").startswith("file://" + pages + "/"):
            print("shown:", page["url"])
            sys.exit(0)
    time.sleep(0.1)
print("package_test: the export page did not show; pages seen:", seen, file=sys.stderr)
sys.exit(1)
PY
status=\$?
kill "\$(cat "$tmp/client.pid")" 2>/dev/null
wait
exit \$status
RUN
"$here/x11_desktop.sh" bash "$tmp/run.sh" || { cat "$tmp/client.log" >&2; fail "the installed client did not show its page"; }
[ -z "$(ls -A "$tmp/empty")" ] || fail "the client wrote into the folder it was started from: $(ls -A "$tmp/empty")"
[ -d "$tmp/home/.local/share/orvale/browser" ] || fail "no browser profile in the user's data folder"
echo "package_test: the installed client showed its export page"
