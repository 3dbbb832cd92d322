#!/usr/bin/env bash
# Installs what is missing, builds, starts the local relay on 127.0.0.1:30000
# when nothing listens there, and starts the program.
set -euo pipefail
# The number file lives in the directory the program is started from.
start_dir=$PWD
cd "$(dirname "$0")"

# The window needs an X display (Wayland only through XWayland, which sets
# DISPLAY); without one Qt aborts with a message about reinstalling.
if [ -z "${DISPLAY:-}" ]; then
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "run: no X display: WAYLAND_DISPLAY is set but DISPLAY is not; start XWayland (or log in to an X session)" >&2
  else
    echo "run: no display: DISPLAY is not set; run this in a desktop session (or under xvfb-run)" >&2
  fi
  exit 1
fi

./setup.sh
./build.sh --target tarvingo tarvingo-relay
build_dir=$(realpath "${BUILD_DIR:-build}")

relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

listening() { ss -Hltn 'sport = :30000' 2>/dev/null | grep -q .; }

if ! listening; then
  "$build_dir/tarvingo-relay" --listen 127.0.0.1 --port 30000 --spool "$build_dir/relay-spool.txt" \
    --store "$build_dir/tarvingo-relay.db" &
  relay_pid=$!
  # The program's first attempt must find the relay listening, or a first
  # start greets the user with two error boxes.
  for _ in $(seq 50); do
    listening && break
    if ! kill -0 "$relay_pid" 2>/dev/null; then
      status=0
      wait "$relay_pid" || status=$?
      relay_pid=""
      echo "run: the relay exited with status $status before it listened on 127.0.0.1:30000 (its messages are above)" >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! listening; then
    echo "run: the relay did not listen on 127.0.0.1:30000 within 5 s; stopping it" >&2
    exit 1
  fi
  echo "run: relay started (store: $build_dir/tarvingo-relay.db, spool: $build_dir/relay-spool.txt)"
fi

cd "$start_dir"
"$build_dir/tarvingo" "$@"
