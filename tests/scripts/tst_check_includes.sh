#!/usr/bin/env bash
# The include check passes on the tree as it is and catches each kind of
# stray include: every case is planted in one copy of the tree, each at a
# line of its own, and one run of the check must name each at its place.
# Usage: tst_check_includes.sh SOURCE_ROOT
set -u
root=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

mkdir -p "$tmp/tree"
(cd "$root" && cp -r protocol src server tests tools "$tmp/tree/")
check="$tmp/tree/tools/check-includes.pl"

if out=$(perl "$check" "$tmp/tree" 2>&1); then
  echo "PASS: the tree as it is"
else
  echo "FAIL: the tree as it is: $out"
  failures=$((failures + 1))
fi

# name | file | include line | what the message must say
cases=()
while IFS='|' read -r name file include says; do
  target="$tmp/tree/$file"
  printf '%s\n' "$include" >>"$target"
  cases+=("$name|$file|$(wc -l <"$target")|$says")
done <<'CASES'
widgets by module path in messaging|src/messaging/limit.cpp|#include <QtWidgets/QLabel>|may not use QtWidgets
widgets by class name in messaging|src/messaging/limit.cpp|#include <QLabel>|may not use QtWidgets
network in the protocol|protocol/windows1251.cpp|#include <QTcpSocket>|may not use QtNetwork
Qt Core in the protocol|protocol/windows1251.cpp|#include <QString>|may not use QtCore
Qt Core in the platform core|src/platform/core/stringlist.cpp|#include <QByteArray>|may not use QtCore
Qt Core in the layout|src/layout.cpp|#include <QRect>|may not use QtCore
Qt Core in the connection|src/connection/relayconnection.cpp|#include <QtCore/QScopeGuard>|may not use QtCore
a socket in messaging|src/messaging/sendcommands.cpp|#include <sys/socket.h>|may not open sockets
WinSock in the connection|src/connection/relayconnection.cpp|#include <winsock2.h>|may not open sockets
POSIX in the platform core|src/platform/core/stringlist.cpp|#include <unistd.h>|may not use POSIX
POSIX in the connection|src/connection/relayconnection.cpp|#include <sys/stat.h>|may not use POSIX
Windows in messaging|src/messaging/numberbook.cpp|#include <windows.h>|may not use Windows
Windows in the Qt backend|src/platform/qt/files.cpp|#include <Windows.h>|may not use Windows
Qt backend from the core part|src/platform/core/conversion.cpp|#include "platform/qt/elements.h"|may not include "platform/qt/elements.h"
elements from the connection|src/connection/relayconnection.cpp|#include "platform/qt/elements.h"|may not include "platform/qt/elements.h"
the connection from the layout|src/layout.cpp|#include "connection/statusview.h"|may not include "connection/statusview.h"
the Win32 backend from the Qt backend|src/platform/qt/elements.cpp|#include "platform/win32/elements.h"|may not include "platform/win32/elements.h"
the Win32 backend from the Qt window|src/window/qt/Unit1.cpp|#include "platform/win32/clientsocket.h"|may not include "platform/win32/clientsocket.h"
the window from messaging|src/messaging/limit.cpp|#include "Unit1.h"|may not include "Unit1.h"
widgets in the shared window|src/window/common/formview.h|#include <QWidget>|may not use QtWidgets
Windows in the shared window|src/window/common/formrules.h|#include <windows.h>|may not use Windows
a backend from the shared window|src/window/common/formrules.h|#include "platform/win32/elements.h"|may not include "platform/win32/elements.h"
the shared window from messaging|src/messaging/sendcommands.cpp|#include "window/common/formview.h"|may not include "window/common/formview.h"
Qt in a rules test|tests/messaging/tst_send.cpp|#include <QTest>|may not use QtTest
POSIX in a rules fake|tests/common/fakefiles.h|#include <sys/stat.h>|may not use POSIX
a Qt fake in a rules test|tests/platform/tst_stringlist.cpp|#include "qtboxrecorder.h"|may not include "qtboxrecorder.h"
program sources from the server|server/spool/spool.cpp|#include "messaging/limit.h"|may not include "messaging/limit.h"
widgets in the server|server/spool/spool.cpp|#include <QWidget>|may not use QtWidgets
a server test reaching the program|tests/server/tst_relayserver.cpp|#include "messaging/limit.h"|may not include the program's sources
a server test reaching the shared window|tests/server/tst_relayclients.cpp|#include "window/common/formrules.h"|may not include the program's sources
a test reaching both trees|tests/form/tst_form.cpp|#include "app/relayserver.h"|includes both
the relay reaching a backend|server/relay/listener.cpp|#include "store/sqlite/sqlitestore.h"|the relay room may not include "store/sqlite/sqlitestore.h" (the sqlite store room)
a backend reaching the relay|server/store/postgres/postgresstore.cpp|#include "relay/listener.h"|the postgres store room may not include "relay/listener.h" (the relay room)
a backend reaching the loop|server/store/sqlite/sqlitestore.cpp|#include "net/netsocket.h"|the sqlite store room may not include "net/netsocket.h" (the server net room)
smpp reaching the store|server/smpp/pdu.cpp|#include "store/store.h"|the smpp room may not include "store/store.h" (the store room)
smpp reaching the loop|server/smpp/text.cpp|#include "net/netsocket.h"|the smpp room may not include "net/netsocket.h" (the server net room)
a socket in smpp|server/smpp/pdu.cpp|#include <sys/socket.h>|may not open sockets
the store reaching delivery|server/store/store.cpp|#include "delivery/delivery.h"|the store room may not include "delivery/delivery.h" (the delivery room)
delivery reaching a backend|server/delivery/delivery.cpp|#include "store/postgres/pgconnection.h"|the delivery room may not include "store/postgres/pgconnection.h" (the postgres store room)
delivery reaching the relay|server/delivery/delivery.cpp|#include "relay/listener.h"|the delivery room may not include "relay/listener.h" (the relay room)
the relay reaching delivery|server/relay/listener.cpp|#include "delivery/intake.h"|the relay room may not include "delivery/intake.h" (the delivery room)
the relay reaching the command line|server/relay/listener.cpp|#include "app/options.h"|the relay room may not include "app/options.h" (the app room)
the relay reaching the spool|server/relay/listener.cpp|#include "spool/spoolexport.h"|the relay room may not include "spool/spoolexport.h" (the spool room)
the core reaching the loop|server/core/log.cpp|#include "net/netsocket.h"|the server core room may not include "net/netsocket.h" (the server net room)
the loop reaching the store|server/net/netsocket.cpp|#include "store/store.h"|the server net room may not include "store/store.h" (the store room)
the metrics reaching a backend|server/metrics/metrics.cpp|#include "store/sqlite/sqlitestore.h"|the metrics room may not include "store/sqlite/sqlitestore.h" (the sqlite store room)
one backend reaching the other|server/store/sqlite/sqlitestore.cpp|#include "store/postgres/pgconnection.h"|the sqlite store room may not include "store/postgres/pgconnection.h" (the postgres store room)
the spool reaching the relay|server/spool/spool.cpp|#include "relay/requestsplit.h"|the spool room may not include "relay/requestsplit.h" (the relay room)
a server header by bare name|server/relay/listener.cpp|#include "store.h"|the relay room may not include "store.h"
CASES

out=$(perl "$check" "$tmp/tree" 2>&1)
status=$?
[ $status -eq 1 ] || { echo "FAIL: the check gave status $status on the planted tree: $out"; failures=$((failures + 1)); }
for case in "${cases[@]}"; do
  IFS='|' read -r name file line says <<<"$case"
  # At the planted line; a test's own rule names the file alone.
  if grep -F -- "$says" <<<"$out" | grep -qE -- "^$file(:$line)?: "; then
    echo "PASS: $name"
  else
    echo "FAIL: $name (no message for $file:$line saying: $says)"
    failures=$((failures + 1))
  fi
done

echo "$failures failed"
[ $failures -eq 0 ]
