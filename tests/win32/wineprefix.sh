#!/usr/bin/env bash
# The Wine prefix and display of one Windows test run, as CTest fixtures.
#   wineprefix.sh up STATE_DIR [KEEPER.exe]
#                                 makes a fresh prefix in STATE_DIR/prefix,
#                                 starts an Xvfb, a persistent wineserver and
#                                 the keeper (wincontrol.exe keep), which keeps
#                                 the prefix's own processes up: each program
#                                 then starts in about a second, not five
#   wineprefix.sh down STATE_DIR  stops both
# Both stop by themselves as well (the Xvfb after an hour, the wineserver a
# minute after its last program), so an interrupted run leaves nothing.
set -euo pipefail
action=$1
state=$(realpath -m "$2")
prefix=$state/prefix
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'

stop() {
  wineserver -k 2>/dev/null || true
  if [ -s "$state/xvfb.pid" ]; then
    kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
  fi
  rm -f "$state/xvfb.pid" "$state/display"
}

case $action in
up)
  mkdir -p "$state"
  stop
  rm -rf "$prefix"
  # Made without a display, the prefix's first server would never open a
  # window: it is left to end before the run's server starts.
  (unset DISPLAY; wineboot -i >/dev/null 2>&1)
  wineserver -w
  # Debian's Wine does not find its own fonts in a new prefix.
  cp /usr/share/wine/fonts/* "$prefix/drive_c/windows/Fonts/"
  # Frames drawn by Wine (no window manager on Xvfb, and no 2 s wait on
  # every hide); Carlito stands in for Calibri, width for width.
  cat >"$state/settings.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
"Decorated"="Y"

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Calibri"="Carlito"
REG
  (unset DISPLAY; wine regedit /S "$(winepath -w "$state/settings.reg" 2>/dev/null)" >/dev/null 2>&1)
  wineserver -w

  : >"$state/display.fd"
  setsid timeout 3600 Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$state/display.fd" </dev/null >"$state/xvfb.log" 2>&1 &
  echo $! >"$state/xvfb.pid"
  for _ in $(seq 100); do
    [ -s "$state/display.fd" ] && break
    sleep 0.1
  done
  [ -s "$state/display.fd" ] || { echo "wineprefix: Xvfb did not start" >&2; cat "$state/xvfb.log" >&2; exit 1; }
  echo ":$(tr -d '\n' <"$state/display.fd")" >"$state/display"
  # Detached from the test's output, which CTest reads until it closes.
  DISPLAY=$(cat "$state/display") wineserver -p60 </dev/null >/dev/null 2>&1
  if [ -n "${3:-}" ]; then
    # The prefix's own processes start with the first program and keep its
    # output open: they must start from here, detached, not from a test,
    # whose output CTest would then wait for until they end.
    # So must the desktop process, which the first window starts.
    DISPLAY=$(cat "$state/display") setsid wine "$3" keep 3600 </dev/null >/dev/null 2>&1 &
    for _ in $(seq 150); do
      pgrep -f -- "$3 keep" >/dev/null && break
      sleep 0.2
    done
    DISPLAY=$(cat "$state/display") wine "$3" desktop </dev/null >/dev/null 2>&1
  fi
  echo "wineprefix: $prefix on display $(cat "$state/display")"
  ;;
down)
  stop
  ;;
*)
  echo "usage: $0 up|down STATE_DIR" >&2
  exit 2
  ;;
esac
