#!/usr/bin/env bash
# Installs every system package the project needs to build, test and run.
# Idempotent and quiet; fast when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git time python3 openssl
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  nettle-dev
  libsqlite3-dev sqlite3 libxxhash-dev xxhash
  libavcodec-dev libavutil-dev libswscale-dev libvo-aacenc-dev ffmpeg
  qt6-base-dev qt6-webengine-dev libgl-dev xvfb xauth
  openbox x11-utils
  dbus python3-dbusmock
  dpkg-dev file desktop-file-utils appstream man-db
  mpv libimage-exiftool-perl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these packages are missing: ${missing[*]}; run this script as root (or with sudo)." >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
