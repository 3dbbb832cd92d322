#!/usr/bin/env bash
# run.sh starts the program only once the relay it started listens, and says
# why when that relay exits or never listens. Each case runs a copy of run.sh
# with stand-ins for the set-up, the build and the program, in a network
# namespace of its own, so port 30000 is free and nobody else's relay is met.
# Usage: tst_run_sh.sh RUN_SH REAL_RELAY
set -u
run_sh=$1
real_relay=$2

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

for d in "$tmp"/*/; do
  [ $failures -eq 0 ] || { echo "--- $d/out"; cat "$d/out"; }
done
echo "$failures failed"
[ $failures -eq 0 ]
