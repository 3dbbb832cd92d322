#!/usr/bin/env bash
# run.sh starts the program only once the relay it started listens, and says
# why when that relay exits or never listens; with --with-smsc a message the
# program sends reaches the test SMS centre through the real relay. Each case
# runs a copy of run.sh with stand-ins for the set-up, the build and the
# program, in a network namespace of its own, so port 30000 is free and
# nobody else's relay is met.
# Usage: tst_run_sh.sh RUN_SH REAL_RELAY SMSC_DIR
set -u
run_sh=$1
real_relay=$2
smsc_dir=$3

if [ -z "${TST_RUN_SH_INSIDE:-}" ]; then
  ns=(unshare --net)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --net --map-root-user)
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "SKIP: cannot make a network namespace here"
    exit 77
  fi
  exec env TST_RUN_SH_INSIDE=1 "${ns[@]}" bash "$0" "$@"
fi
ip link set lo up

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Lays out a project with run.sh and the given relay stand-in; the program
# stand-in records whether port 30000 listened when it started.
project() {
  local dir=$tmp/$1
  mkdir -p "$dir/build"
  cp "$run_sh" "$dir/run.sh"
  printf '#!/bin/sh\nexit 0\n' >"$dir/setup.sh"
  printf '#!/bin/sh\nexit 0\n' >"$dir/build.sh"
  cat >"$dir/build/tarvingo" <<'PROGRAM'
#!/bin/sh
if ss -Hltn 'sport = :30000' | grep -q .; then echo listening; else echo "not listening"; fi >"$(dirname "$0")/program-saw"
PROGRAM
  printf '#!/bin/sh\n%s\n' "$2" >"$dir/build/tarvingo-relay"
  chmod +x "$dir"/*.sh "$dir/build/tarvingo" "$dir/build/tarvingo-relay"
  echo "$dir"
}

. "$(dirname "$0")/check.sh"

# The program stand-in needs no display, but run.sh asks for one.
export DISPLAY=:tst
unset WAYLAND_DISPLAY

# No display at all, or Wayland without XWayland: one line saying so, and
# neither the relay nor the program is started.
for case in "none|" "wayland only|WAYLAND_DISPLAY=wayland-0"; do
  name=${case%%|*}
  dir=$(project "no-display-${name// /-}" "touch \"\$(dirname \"\$0\")/relay-started\"; exec sleep 60")
  (cd "$dir" && env -u DISPLAY ${case#*|} ./run.sh) >"$dir/out" 2>&1
  status=$?
  check "no display ($name): run.sh fails" '[ $status -ne 0 ]'
  check "no display ($name): says so in one line" '[ "$(grep -c "display" "$dir/out")" -eq 1 ] && [ "$(wc -l <"$dir/out")" -eq 1 ]'
  check "no display ($name): nothing is started" '[ ! -e "$dir/build/program-saw" ] && [ ! -e "$dir/build/relay-started" ]'
done

# A relay slow to start: the program waits for it.
dir=$(project slow "sleep 1; exec '$real_relay' \"\$@\"")
(cd "$dir" && ./run.sh) >"$dir/out" 2>&1
status=$?
check "slow relay: run.sh succeeds" '[ $status -eq 0 ]'
check "slow relay: the program starts once the relay listens" '[ "$(cat "$dir/build/program-saw" 2>/dev/null)" = listening ]'

# A relay that exits at once: no program, a reason, a failing status.
dir=$(project exits 'echo "error: cannot open the spool" >&2; exit 1')
(cd "$dir" && ./run.sh) >"$dir/out" 2>&1
status=$?
check "exiting relay: run.sh fails" '[ $status -ne 0 ]'
check "exiting relay: the program is not started" '[ ! -e "$dir/build/program-saw" ]'
check "exiting relay: says the relay exited" 'grep -q "relay exited" "$dir/out"'

# A relay that never listens: given up after 5 s, and stopped.
dir=$(project silent "echo \$\$ >\"\$(dirname \"\$0\")/relay-pid\"; exec sleep 60")
start=$(date +%s)
(cd "$dir" && ./run.sh) >"$dir/out" 2>&1
status=$?
took=$(($(date +%s) - start))
check "silent relay: run.sh fails" '[ $status -ne 0 ]'
check "silent relay: gives up within about 5 s" '[ $took -ge 4 ] && [ $took -le 15 ]'
check "silent relay: the program is not started" '[ ! -e "$dir/build/program-saw" ]'
check "silent relay: says it did not listen" 'grep -q "did not listen" "$dir/out"'
check "silent relay: the relay is stopped" '! kill -0 "$(cat "$dir/build/relay-pid")" 2>/dev/null'

# --with-smsc: the program's message reaches the centre through the real
# relay, the centre's receipt reaches the store, the centre's line about it is
# shown, and when the program closes the relay and the centre are gone.
# Installed and fresh, so run.sh fetches nothing into the source tree.
if [ ! -d "$smsc_dir/node_modules" ] || [ "$smsc_dir/node_modules" -ot "$smsc_dir/package-lock.json" ]; then
  check "with smsc: the test SMSC's npm package is installed (./setup.sh --test)" false
else
  dir=$(project smsc "exec '$real_relay' \"\$@\"")
  mkdir -p "$dir/tests"
  ln -s "$smsc_dir" "$dir/tests/smsc"
  # The stand-in program sends one Enter-form request and waits until the
  # centre has answered the receipt for it.
  cat >"$dir/build/tarvingo" <<'PROGRAM'
#!/bin/bash
log=$(dirname "$0")/smsc-trial/smsc.log
exec 3<>/dev/tcp/127.0.0.1/30000 || exit 1
printf '%s' '89123456789 Hi (My number 9001234567)' >&3
for _ in $(seq 600); do
  grep -q '"event":"deliver_sm_resp".*"command_status":0' "$log" 2>/dev/null && exit 0
  sleep 0.05
done
exit 1
PROGRAM
  (cd "$dir" && ./run.sh --with-smsc) >"$dir/out" 2>&1
  status=$?
  log=$dir/build/smsc-trial/smsc.log
  check "with smsc: run.sh succeeds" '[ $status -eq 0 ]'
  check "with smsc: the centre received the message for 79123456789" \
    'grep "\"event\":\"submit_sm\"" "$log" | grep -q "\"destination_addr\":\"79123456789\".*\"text\":\"Hi (My number 9001234567)\""'
  check "with smsc: run.sh shows what the centre received" \
    'grep -q "^smsc: to 79123456789, accepted as [0-9a-f]*: \"Hi (My number 9001234567)\"$" "$dir/out"'
  check "with smsc: the relay's store has the message delivered" \
    '"$real_relay" --status --store "$dir/build/smsc-trial/tarvingo-relay.db" | grep -Eq "^ *delivered +1$"'
  check "with smsc: no password on a command line" '! grep -q -- "--password " "$dir/out"'
  check "with smsc: the centre stopped when the program closed" 'tail -n 1 "$log" | grep -q "\"event\":\"stop\""'
  check "with smsc: nothing listens any more" '[ -z "$(ss -Hltn)" ]'
fi

# --with-smsc with port 30000 taken: one line, and nothing else started.
dir=$(project taken "touch \"\$(dirname \"\$0\")/relay-started\"; exec sleep 60")
"$real_relay" --listen 127.0.0.1 --port 30000 --store "$tmp/taken.db" 2>/dev/null &
other=$!
for _ in $(seq 100); do
  ss -Hltn 'sport = :30000' | grep -q . && break
  sleep 0.05
done
(cd "$dir" && ./run.sh --with-smsc) >"$dir/out" 2>&1
status=$?
kill -TERM $other
wait $other
check "with smsc, port taken: run.sh fails" '[ $status -ne 0 ]'
check "with smsc, port taken: says so in one line" '[ "$(wc -l <"$dir/out")" -eq 1 ] && grep -q "already listens" "$dir/out"'
check "with smsc, port taken: nothing is started" '[ ! -e "$dir/build/program-saw" ] && [ ! -e "$dir/build/relay-started" ]'

# --with-smsc where npm cannot fetch the centre's package: one line saying so,
# and nothing started.
dir=$(project npm-fails "touch \"\$(dirname \"\$0\")/relay-started\"; exec sleep 60")
mkdir -p "$dir/tests/smsc" "$dir/bin"
cp "$smsc_dir/smsc.js" "$smsc_dir/package.json" "$smsc_dir/package-lock.json" "$dir/tests/smsc/"
printf '#!/bin/sh\necho "npm error network request failed" >&2\nexit 1\n' >"$dir/bin/npm"
chmod +x "$dir/bin/npm"
(cd "$dir" && PATH="$dir/bin:$PATH" ./run.sh --with-smsc) >"$dir/out" 2>&1
status=$?
check "with smsc, npm fails: run.sh fails" '[ $status -ne 0 ]'
check "with smsc, npm fails: says so in one line" '[ "$(grep -c "npm ci .*failed" "$dir/out")" -eq 1 ]'
check "with smsc, npm fails: npm's own output is kept aside" '! grep -q "network request failed" "$dir/out"'
check "with smsc, npm fails: nothing is started" '[ ! -e "$dir/build/program-saw" ] && [ ! -e "$dir/build/relay-started" ]'

for d in "$tmp"/*/; do
  [ $failures -eq 0 ] || { echo "--- $d/out"; cat "$d/out"; }
done
echo "$failures failed"
[ $failures -eq 0 ]
