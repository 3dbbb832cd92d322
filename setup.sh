#!/usr/bin/env bash
# Installs what is missing. Plain: what building and running the program and
# the relay need (run.sh). --test: also what the tests, the checks and the
# benchmarks need (test.sh, bench/run.sh), and the test SMSC's one npm
# dependency.
set -euo pipefail
cd "$(dirname "$0")"

with_tests=false
[ "${1:-}" = --test ] && with_tests=true

packages=(
  cmake g++ make
  qt6-base-dev qt6-base-dev-tools libgl-dev libx11-dev
  libsqlite3-dev libpq-dev
  fonts-liberation fonts-crosextra-carlito
  iproute2 procps
)
if $with_tests; then
  packages+=(
    xvfb xauth xdotool x11-xkb-utils x11-utils
    imagemagick util-linux
    faketime clang-format-14 clang-14 libclang-rt-14-dev doctest-dev
    sqlite3 postgresql
    libbenchmark-dev valgrind
    openssl
    dpkg-dev lintian desktop-file-utils appstream systemd man-db librsvg2-bin
    # The Windows build and its tests (tools/windows-build.sh): MinGW-w64,
    # Wine to run them, NSIS and zip for the installer and the zip.
    g++-mingw-w64-x86-64-posix wine wine64 nsis zip
  )
  # The test SMSC runs on Node. A Node that came with its own npm conflicts
  # with Debian's npm package, so Debian's are installed only when none is
  # there.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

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

# The test SMSC's one dependency, exactly as its lockfile pins it; again after
# the lockfile changes.
smsc=tests/smsc
if $with_tests && { [ ! -d "$smsc/node_modules" ] || [ "$smsc/node_modules" -ot "$smsc/package-lock.json" ]; }; then
  echo "setup: npm ci in $smsc"
  npm ci --prefix "$smsc" --no-audit --no-fund >/dev/null
  touch "$smsc/node_modules"
fi
