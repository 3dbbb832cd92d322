#!/usr/bin/env bash
# Holds each room to what it may include. Linking cannot catch a stray
# include: Qt Core's include path holds the Qt root, so <QtWidgets/QLabel>
# compiles in a Core-only target, and every room's sources share one root.
# Usage: tools/check-includes.sh [TREE]   (default: the tree this script is in)
set -euo pipefail
tree=${1:-$(dirname "$0")/..}
cd "$tree"

qt_root=${QT_INCLUDE_ROOT:-}
if [ -z "$qt_root" ]; then
  core=$(find /usr/include -path '*/qt6/QtCore/QString' -print -quit 2>/dev/null || true)
  [ -n "$core" ] || { echo "check-includes: Qt 6 headers not found (set QT_INCLUDE_ROOT)" >&2; exit 2; }
  qt_root=$(dirname "$(dirname "$core")")
fi

# The Qt module a header comes from: <QtWidgets/QLabel> or <QLabel>.
qt_module() {
  local h=$1 m
  case $h in
    Qt*/*) echo "${h%%/*}"; return ;;
  esac
  for m in QtCore QtGui QtWidgets QtNetwork QtTest; do
    [ -e "$qt_root/$m/$h" ] && { echo "$m"; return; }
  done
  echo ""
}

# room: the Qt modules it may use; the project headers it may include (as
# written in the include, a prefix ending in "/" or a whole name); whether
# it may use POSIX sockets.
room_of() {
  case $1 in
    protocol/*) echo protocol ;;
    src/platform/core/*) echo platform-core ;;
    src/platform/gui/*) echo platform-gui ;;
    src/messaging/*) echo messaging ;;
    src/connection/*) echo connection ;;
    src/layout.*) echo layout ;;
    src/Project1.cpp) echo entry ;;
    src/*) echo window ;;
    server/*) echo server ;;
    *) echo "" ;;
  esac
}

qt_allowed() {
  case $1 in
    protocol | platform-core | messaging | connection | layout) echo "QtCore" ;;
    platform-gui | window | entry) echo "QtCore QtGui QtWidgets" ;;
    server) echo "QtCore QtNetwork" ;;
  esac
}

ours_allowed() {
  case $1 in
    protocol) echo "protocol/" ;;
    platform-core) echo "platform/core/ protocol/" ;;
    platform-gui) echo "platform/core/ platform/gui/ protocol/" ;;
    messaging) echo "messaging/ platform/core/ protocol/" ;;
    connection) echo "connection/ messaging/ platform/core/ platform/gui/clientsocket.h protocol/" ;;
    layout) echo "layout.h connection/statusview.h" ;;
    window) echo "connection/ messaging/ platform/ protocol/ layout.h elementfont.h faces.h Unit1.h" ;;
    entry) echo "Unit1.h" ;;
    server) echo "protocol/ ./" ;; # "./": a header of its own, beside the file or under server/
  esac
}

sockets_allowed() { [ "$1" = platform-gui ] || [ "$1" = server ]; }

declare -A modules # header -> its Qt module, looked up once
failures=0
fail() {
  echo "$1: $2" >&2
  failures=$((failures + 1))
}

while IFS= read -r file; do
  room=$(room_of "$file")
  [ -n "$room" ] || continue
  while IFS=: read -r line rest; do
    [[ $rest =~ include[[:space:]]*[\<\"]([^\>\"]+) ]] || continue
    header=${BASH_REMATCH[1]}
    if [[ $rest =~ \" ]]; then
      ok=false
      for allowed in $(ours_allowed "$room"); do
        if [ "$allowed" = "./" ]; then
          { [ -e "$(dirname "$file")/$header" ] || [ -e "server/$header" ]; } && ok=true
        elif [[ $allowed == */ ]]; then
          [[ $header == "$allowed"* ]] && ok=true
        else
          [ "$header" = "$allowed" ] && ok=true
        fi
      done
      $ok || fail "$file:$line" "the $room room may not include \"$header\""
      continue
    fi
    if [ -z "${modules[$header]+set}" ]; then
      modules[$header]=$(qt_module "$header")
    fi
    module=${modules[$header]}
    if [ -n "$module" ]; then
      [[ " $(qt_allowed "$room") " == *" $module "* ]] || fail "$file:$line" "the $room room may not use $module (<$header>)"
    elif [[ $header == sys/socket.h || $header == netinet/* || $header == arpa/* || $header == sys/un.h ]]; then
      sockets_allowed "$room" || fail "$file:$line" "the $room room may not open sockets (<$header>)"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(git ls-files -- protocol src server 2>/dev/null | grep -E '\.(h|cpp)$' || find protocol src server -name '*.h' -o -name '*.cpp')

# A test reaches into the program's rooms or into the server, never both.
while IFS= read -r file; do
  client=$(grep -cE '#include "(platform|messaging|connection|protocol)/|#include "(Unit1|layout|faces)\.h"' "$file" || true)
  server=$(grep -cE '#include "(clientsession|relayserver|requestsplit|spool|hours|store|sqlitestore|spoolexport|statusreport|options|log|clock|stopsignals|textescape|netlist|proxyheader|proxyreader)\.h"' "$file" || true)
  if [[ $file == tests/server/* ]]; then
    grep -qE '#include "(platform|messaging|connection)/|#include "(Unit1|layout|faces)\.h"' "$file" &&
      fail "$file" "a server test may not include the program's sources"
  elif [ "$server" -gt 0 ] && [ "$client" -gt 0 ]; then
    fail "$file" "a test includes both the program's and the server's sources"
  fi
done < <(git ls-files -- tests 2>/dev/null | grep -E '\.(h|cpp)$' || find tests -name '*.h' -o -name '*.cpp')

if [ $failures -gt 0 ]; then
  echo "check-includes: $failures include(s) out of their room" >&2
  exit 1
fi
echo "check-includes: every room includes only what it may"
