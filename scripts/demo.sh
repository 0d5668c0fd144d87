#!/usr/bin/env bash
# The main job end to end: builds the project into build/, makes the sample
# camera card once (build/sample-card.img, two cameras with recordings and
# snapshots) and exports it into out/demo with build/bin/mcard. Arguments go
# to mcard export instead of the sample card (for example --card /dev/sdb1).
# Finding no card is an outcome, not a failure of this script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build

args=("$@")
if [ ${#args[@]} -eq 0 ]; then
  card=build/sample-card.img
  if [ ! -f "$card" ]; then
    echo "== making the sample card $card"
    build/bin/mkcard "$card.tmp"
    mv "$card.tmp" "$card"
  fi
  args=(--card "$card")
fi

out=out/demo
rm -rf "$out"
echo "== mcard export --out $out ${args[*]}"
set +e
build/bin/mcard export --out "$out" "${args[@]}"
rc=$?
set -e
case $rc in
  0) echo "== export finished: files below $out"; find "$out" -type f | sort ;;
  3) echo "== no camera card found: insert one in a card reader, or name a device or image with --card PATH" ;;
  *) echo "== export failed (exit code $rc)"; exit "$rc" ;;
esac
