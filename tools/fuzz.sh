#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 30),
# from its seeds in fuzz/corpus/ and what earlier runs found in the build's
# corpus. A crash stops here with its input saved; put that input in the
# seeds once the fault is mended. A long run: tools/fuzz.sh 600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVINGO_FUZZ=ON >/dev/null
mapfile -t targets < <(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
for t in "${targets[@]}"; do
  work=$build/corpus/$t
  mkdir -p "$work"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/$t-" \
    "$work" "fuzz/corpus/${t#fuzz_}" 2>"$build/$t.log"; then
    tail -n 40 "$build/$t.log"
    echo "fuzz: $t failed; its input is in $build/$t-*" >&2
    exit 1
  fi
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$build/$t.log")
  echo "fuzz: $t ran $runs inputs in ${seconds}s without a fault"
done
