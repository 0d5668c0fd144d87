# Shared by the export benchmarks (sourced after `set -euo pipefail`): finds
# BUILD_DIR (default build) with its bin/mcard and bin/mkcard, keeps cards
# in BUILD_DIR/bench-export/, and gives each run a scratch folder $work.
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
for bin in mcard mkcard; do
  if [ ! -x "$build/bin/$bin" ]; then
    echo "$(basename "$0"): $build/bin/$bin is missing; build it: cmake --build $build --target bench_export" >&2
    exit 2
  fi
done
cache=$build/bench-export
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_card IMAGE WHAT MKCARD-OPTIONS...: makes the card once; it is kept.
make_card() {
  local card=$1 what=$2
  shift 2
  [ ! -f "$card" ] || return 0
  echo "making the card ($what)..."
  "$build/bin/mkcard" "$card.tmp" "$@" >/dev/null
  mv "$card.tmp" "$card"
}
