#!/usr/bin/env bash
# The include check passes on the tree as it is and catches each kind of
# stray include, planted in one copy of the tree one at a time and taken out
# again.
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
while IFS='|' read -r name file include says; do
  target="$tmp/tree/$file"
  cp "$target" "$tmp/original"
  printf '%s\n' "$include" >>"$target"
  out=$(perl "$check" "$tmp/tree" 2>&1)
  status=$?
  cp "$tmp/original" "$target"
  if [ $status -eq 1 ] && grep -qF -- "$says" <<<"$out" && grep -qF -- "$file" <<<"$out"; then
    echo "PASS: $name"
  else
    echo "FAIL: $name (status $status): $out"
    failures=$((failures + 1))
  fi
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
Qt in a rules test|tests/messaging/tst_send.cpp|#include <QTest>|may not use QtTest
POSIX in a rules fake|tests/common/fakefiles.h|#include <sys/stat.h>|may not use POSIX
a Qt fake in a rules test|tests/platform/tst_stringlist.cpp|#include "qtboxrecorder.h"|may not include "qtboxrecorder.h"
program sources from the server|server/spool.cpp|#include "messaging/limit.h"|may not include "messaging/limit.h"
widgets in the server|server/spool.cpp|#include <QWidget>|may not use QtWidgets
a server test reaching the program|tests/server/tst_relayserver.cpp|#include "messaging/limit.h"|may not include the program's sources
a test reaching both trees|tests/form/tst_form.cpp|#include "relayserver.h"|includes both
CASES

echo "$failures failed"
[ $failures -eq 0 ]
