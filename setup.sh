#!/usr/bin/env bash
# Installs what building, running and testing need, when it is missing.
# Shared by run.sh and test.sh.
set -euo pipefail

packages=(
  cmake g++ make
  qt6-base-dev qt6-base-dev-tools libgl-dev libx11-dev
  xvfb xauth xdotool x11-xkb-utils x11-utils
  fonts-liberation fonts-crosextra-carlito
  imagemagick util-linux procps iproute2
  faketime clang-format-14 clang-14 libclang-rt-14-dev
  libsqlite3-dev sqlite3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
