#!/usr/bin/env bash
# Installs what is missing, checks that every room includes only what it may
# and that the code is formatted, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
tools/check-includes.sh
tools/check-format.sh
./build.sh
build_dir=${BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure --timeout 900 "$@"
