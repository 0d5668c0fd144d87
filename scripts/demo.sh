#!/usr/bin/env bash
# The main job end to end: builds the project into build/ and exports the
# camera card's recordings into out/demo with build/bin/mcard. Finding no
# card is an outcome, not a failure of this script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build

out=out/demo
echo "== mcard export --out $out $*"
set +e
build/bin/mcard export --out "$out" "$@"
rc=$?
set -e
case $rc in
  0) echo "== export finished: files below $out" ;;
  3) echo "== no camera card found: insert one in a card reader, or name a device or image with --card PATH" ;;
  *) echo "== export failed (exit code $rc)"; exit "$rc" ;;
esac
