#!/usr/bin/env bash
# The Windows build in one command: cross-compiles tarvingo.exe with MinGW-w64
# into ./build-windows (or $WINDOWS_BUILD_DIR), puts the exe, the installer
# and the zip into its dist/ folder, and runs every Windows test under Wine
# (CTest in the cross build; arguments go to it, e.g. -R tst_winsocket).
# Needs what ./setup.sh --test installs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WINDOWS_BUILD_DIR:-build-windows}
jobs=${WINDOWS_BUILD_JOBS:-4}
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$jobs"
echo "windows-build: $(cd "$build_dir/dist" && pwd)/ holds $(cd "$build_dir/dist" && echo *)"
# One Wine prefix and display serve the run; the tests use them in turn.
ctest --test-dir "$build_dir" --output-on-failure "$@"
