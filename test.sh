#!/usr/bin/env bash
# Installs what is missing, checks that every room includes only what it may
# and that the code is formatted, builds, runs every test, cross-builds the
# Windows program, its installer and zip and runs their tests under Wine, runs the unit and
# integration tests and the relay's load test again under AddressSanitizer
# and UndefinedBehaviorSanitizer, and fuzzes every parser for a while.
# Every stage runs even when one before it failed, so one failure hides no
# other; the verdicts come together at the end, and the exit status is
# non-zero when any stage failed. Arguments go to the first CTest run.
set -uo pipefail
cd "$(dirname "$0")"

stages=()
failed=0
# stage NAME COMMAND...: runs the command, notes its verdict and time.
stage() {
  local name=$1 start=$SECONDS status
  shift
  echo "=== $name"
  "$@"
  status=$?
  local verdict=passed
  [ $status -eq 0 ] || { verdict="FAILED (status $status)"; failed=1; }
  stages+=("$(printf '%-28s %-20s %5d s' "$name" "$verdict" $((SECONDS - start)))")
  return $status
}

summary() {
  echo
  echo "=== stages"
  printf '%s\n' "${stages[@]}"
}

# Without the tools nothing else can run.
if ! stage setup ./setup.sh --test; then
  summary
  exit 1
fi
stage include-check tools/check-includes.pl
stage format-check tools/check-format.sh
build_dir=${BUILD_DIR:-build}
if stage build ./build.sh; then
  stage tests ctest --test-dir "$build_dir" --output-on-failure "$@"
fi
stage windows tools/windows-build.sh

# Any sanitizer report fails its test. faketime is preloaded into the relay
# in one test, ahead of the ASan runtime: that order is harmless here.
asan_dir=${ASAN_BUILD_DIR:-build-asan}
sanitizers=(ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
asan_build() {
  cmake -S . -B "$asan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVINGO_SANITIZE=ON >/dev/null &&
    cmake --build "$asan_dir" -j"$(nproc)"
}
if stage sanitizer-build asan_build; then
  stage sanitizer-unit-tests env "${sanitizers[@]}" ctest --test-dir "$asan_dir" -L unit --output-on-failure
  # The relay's load test too: many clients and abuse reach paths the unit
  # tests do not.
  stage sanitizer-load-test env "${sanitizers[@]}" ctest --test-dir "$asan_dir" -R '^tst_relayload$' --output-on-failure
fi

stage fuzz tools/fuzz.sh "${FUZZ_SECONDS:-30}"

summary
exit $failed
