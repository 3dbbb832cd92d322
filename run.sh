#!/usr/bin/env bash
# Installs what is missing, builds, starts the local relay on 127.0.0.1:30000
# when nothing listens there, and starts the program.
# --with-smsc: also starts the test SMS centre (tests/smsc) and a relay of its
# own that delivers to it, and prints each message the centre receives.
# Whatever it starts stops when the program closes.
set -euo pipefail
with_smsc=false
if [ "${1:-}" = --with-smsc ]; then
  with_smsc=true
  shift
fi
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
smsc_pid=""
# The centre's stdin, closed for every other child; /dev/null until there is one.
exec {smsc_in}</dev/null
cleanup() {
  if [ -n "$relay_pid" ]; then
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  if [ -n "$smsc_pid" ]; then
    # It stops when its stdin closes; SIGTERM as well, for one that hangs.
    exec {smsc_in}>&-
    kill -TERM "$smsc_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$smsc_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
}
trap cleanup EXIT

listening() { ss -Hltn 'sport = :30000' 2>/dev/null | grep -q .; }

relay_options=(--store "$build_dir/tarvingo-relay.db" --spool "$build_dir/relay-spool.txt")
relay_note="store: $build_dir/tarvingo-relay.db, spool: $build_dir/relay-spool.txt"
if $with_smsc; then
  if listening; then
    echo "run: something already listens on 127.0.0.1:30000 (another relay?); stop it first, since --with-smsc starts a relay of its own that delivers to the test SMS centre" >&2
    exit 1
  fi
  smsc_dir=tests/smsc
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "run: --with-smsc needs Node.js and npm for the test SMS centre (./setup.sh --test installs them)" >&2
    exit 1
  fi
  trial=$build_dir/smsc-trial
  mkdir -p "$trial"
  # The centre's one npm dependency, as its lockfile pins it; only this path
  # needs the registry.
  if [ ! -d "$smsc_dir/node_modules" ] || [ "$smsc_dir/node_modules" -ot "$smsc_dir/package-lock.json" ]; then
    echo "run: npm ci in $smsc_dir"
    if ! npm ci --prefix "$smsc_dir" --no-audit --no-fund --fetch-retries=1 --fetch-timeout=30000 >"$trial/npm.log" 2>&1; then
      echo "run: npm ci in $smsc_dir failed (no npm registry reachable?); its output is in $trial/npm.log" >&2
      exit 1
    fi
    touch "$smsc_dir/node_modules"
  fi
  # A password of this trial's own, in a file only we read: it never goes on a
  # command line.
  password_file=$trial/smsc-password
  (umask 077 && od -An -N4 -tx1 /dev/urandom | tr -d ' \n' >"$password_file")
  smsc_log=$trial/smsc.log
  # Its stdin is a pipe this script holds: the centre runs until the pipe
  # closes, which happens however this script ends.
  exec {smsc_in}<&-
  exec {smsc_in}> >(exec node "$smsc_dir/smsc.js" --port 0 --system-id tarvingo --password-file "$password_file" \
    --max-run-s 0 --print-submits >"$smsc_log")
  smsc_pid=$!
  smsc_port=""
  for _ in $(seq 100); do
    smsc_port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$smsc_log" 2>/dev/null || true)
    [ -n "$smsc_port" ] && break
    kill -0 "$smsc_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$smsc_port" ]; then
    echo "run: the test SMS centre did not start (its messages are above)" >&2
    exit 1
  fi
  echo "run: test SMS centre on 127.0.0.1:$smsc_port; each message it receives is shown here, every PDU is logged in $smsc_log"
  relay_options=(--store "$trial/tarvingo-relay.db" --deliver smpp --smsc "127.0.0.1:$smsc_port" --system-id tarvingo
    --smsc-password-file "$password_file")
  relay_note="store: $trial/tarvingo-relay.db, delivering to the test SMS centre"
fi

if ! listening; then
  "$build_dir/tarvingo-relay" --listen 127.0.0.1 --port 30000 "${relay_options[@]}" {smsc_in}>&- &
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
  echo "run: relay started ($relay_note)"
fi

cd "$start_dir"
"$build_dir/tarvingo" "$@" {smsc_in}>&-
