#!/usr/bin/env bash
# Installing into a DESTDIR puts every file where a packager expects it, and
# what they install passes the validators a distribution runs: the desktop
# entry, the AppStream metadata, the relay's unit and its exposure score. The
# unit's command line, with the options from its environment file, starts the
# installed relay, which keeps its store in the state directory and stops
# cleanly on SIGTERM.
# Usage: tst_install.sh BUILD_DIR PROJECT_VERSION
set -u
build=$1
version=$2
id=org.tarvingo.Tarvingo

for tool in desktop-file-validate appstreamcli systemd-analyze man rsvg-convert compare; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (setup.sh installs it)"
    exit 77
  fi
done

tmp=$(mktemp -d)
relay_pid=
trap '[ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/check.sh"
# A validator passes when it succeeds and says nothing beyond its own
# success line: a warning counts as a failure.
quiet_pass() {
  local name=$1 out status
  shift
  out=$("$@" 2>&1)
  status=$?
  out=$(printf '%s\n' "$out" | grep -v -e '^✔ Validation was successful' -e '^$')
  if [ $status -eq 0 ] && [ -z "$out" ]; then
    echo "PASS: $name"
  else
    echo "FAIL: $name (status $status)"
    printf '%s\n' "$out"
    failures=$((failures + 1))
  fi
}

dest=$tmp/dest
if ! DESTDIR=$dest cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

# Where each file belongs.
for f in usr/bin/tarvingo usr/bin/tarvingo-relay; do
  check "$f is installed and executable" '[ -x "$dest/$f" ]'
done
for f in usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/$id.svg usr/lib/systemd/system/tarvingo-relay.service \
  etc/default/tarvingo-relay usr/share/doc/tarvingo/copyright usr/share/doc/tarvingo/README.md \
  usr/share/doc/tarvingo/docs/relay.md usr/share/doc/tarvingo/docs/service.md \
  usr/share/man/man1/tarvingo.1.gz usr/share/man/man1/tarvingo-relay.1.gz; do
  check "$f is installed" '[ -f "$dest/$f" ]'
done
check "the changelog is gzipped" 'gzip -t "$dest/usr/share/doc/tarvingo/changelog.gz"'
check "nothing lands in usr/etc or usr/local" '[ ! -e "$dest/usr/etc" ] && [ ! -e "$dest/usr/local" ]'

# Each PNG is the SVG drawn at its size, so the menu shows one picture at
# every size (tools/icons.sh draws them again).
for size in 16 22 24 32 48 64 128 256; do
  png=$dest/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  rsvg-convert -w "$size" -h "$size" "$dest/usr/share/icons/hicolor/scalable/apps/$id.svg" -o "$tmp/drawn.png"
  check "the ${size}x${size} icon is the SVG at that size" \
    '[ "$(compare -metric AE -fuzz 2% "$png" "$tmp/drawn.png" null: 2>&1)" = 0 ]'
done

# The desktop entry and the metadata.
desktop=$dest/usr/share/applications/$id.desktop
metainfo=$dest/usr/share/metainfo/$id.metainfo.xml
quiet_pass "desktop-file-validate" desktop-file-validate "$desktop"
quiet_pass "appstreamcli validate" appstreamcli validate --no-net "$metainfo"
check "the entry starts the installed program" 'grep -qx "Exec=tarvingo" "$desktop"'
check "the entry's icon is installed" \
  'icon=$(sed -n "s/^Icon=//p" "$desktop") && [ -f "$dest/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]'
check "the metadata launches the entry" 'grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo"'
check "the metadata has the project's version" 'grep -q "<release version=\"$version\" " "$metainfo"'

# The unit, pointed at the DESTDIR's relay: systemd-analyze checks that the
# program it starts exists, and finds its manual page in the DESTDIR.
unit=$dest/usr/lib/systemd/system/tarvingo-relay.service
mkdir -p "$tmp/units"
sed "s|^ExecStart=/|ExecStart=$dest/|" "$unit" >"$tmp/units/tarvingo-relay.service"
quiet_pass "systemd-analyze verify" env MANPATH="$dest/usr/share/man" systemd-analyze verify "$tmp/units/tarvingo-relay.service"
envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
check "the unit's environment file ($envfile) is installed" '[ -n "$envfile" ] && [ -f "$dest$envfile" ]'
score=$(systemd-analyze security --offline=true "$tmp/units/tarvingo-relay.service" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "exposure score: ${score:-none}"
check "the exposure score is below 3.0" '[ -n "$score" ] && awk -v s="$score" "BEGIN { exit !(s < 3.0) }"'

# The unit's command line as systemd builds it: ${STATE_DIRECTORY} stays one
# word, $TARVINGO_RELAY_OPTIONS splits on white space. A free port stands in
# for the configured one (the last --port counts), so a relay already on
# 30000 does not matter.
state=$tmp/state
mkdir -p "$state"
options=$(sed -n 's/^TARVINGO_RELAY_OPTIONS="\(.*\)"$/\1/p' "$dest$envfile" | tail -n 1)
check "the environment file keeps the relay on loopback" '[[ " $options " == *" --listen 127.0.0.1 "* ]]'
read -ra words <<<"$(sed -n 's/^ExecStart=//p' "$tmp/units/tarvingo-relay.service")"
argv=()
for w in "${words[@]}"; do
  if [ "$w" = '$TARVINGO_RELAY_OPTIONS' ]; then
    read -ra split <<<"$options"
    argv+=("${split[@]}")
  else
    argv+=("${w//'${STATE_DIRECTORY}'/$state}")
  fi
done
argv+=(--port 0)
timeout 30 "${argv[@]}" 2>"$tmp/relay.log" &
relay_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$tmp/relay.log" && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
check "the unit's command line starts the relay" 'grep -q "listening on 127.0.0.1:" "$tmp/relay.log"'
kill -TERM "$relay_pid" 2>/dev/null
wait "$relay_pid"
status=$?
relay_pid=
check "SIGTERM stops the relay with status 0" '[ $status -eq 0 ]'
check "the store and the spool are in the state directory" \
  '[ -f "$state/tarvingo-relay.db" ] && [ -f "$state/spool.txt" ]'
check "--status reads the service's store" \
  '"$dest/usr/bin/tarvingo-relay" --status --store "$state/tarvingo-relay.db" >"$tmp/status.txt" 2>&1'
[ $failures -eq 0 ] || { echo "--- relay log"; cat "$tmp/relay.log"; cat "$tmp/status.txt" 2>/dev/null; }

echo "$failures failed"
[ $failures -eq 0 ]
