#!/usr/bin/env bash
# The installer under Wine: a silent install puts the exe and the Start-menu
# entry (started in the profile folder) where they belong, and the silent
# uninstall takes them away again, leaving nomer.txt.
#   tst_installer.sh WINE_RUN SETUP_EXE WINE_STATE
set -uo pipefail
wine_run=$1 setup=$2 state=$3
. "$(dirname "$0")/../scripts/check.sh"
prefix=$state/prefix

# Wine's per-user folders, whatever the user is called.
user_dir=$(ls -d "$prefix"/drive_c/users/*/ | grep -v '/Public/$' | head -n1)
user_dir=${user_dir%/}
user=$(basename "$user_dir")
program="$user_dir/AppData/Local/Programs/Tarvingo"
menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tarvingo"

# Detached from our output: a Wine program left running would hold it open.
"$wine_run" "$setup" /S </dev/null >/dev/null 2>&1
check "the installer exits with 0" '[ $? -eq 0 ]'
check "the exe is in the user's programs folder" '[ -f "$program/tarvingo.exe" ]'
check "the uninstaller is beside it" '[ -f "$program/uninstall.exe" ]'
check "the Start-menu entry exists" '[ -f "$menu/Tarvingo.lnk" ]'
# A shortcut keeps its working folder as UTF-16 text.
check "the entry starts the program in the profile folder" \
  'strings -a -el "$menu/Tarvingo.lnk" | grep -qxF "C:\\users\\$user"'
check "the installed exe is the one built" 'cmp -s "$program/tarvingo.exe" "$(dirname "$setup")/tarvingo.exe"'

printf '111\r\n' >"$user_dir/nomer.txt"
"$wine_run" "$program/uninstall.exe" /S </dev/null >/dev/null 2>&1
# The uninstaller runs a copy of itself from the temporary folder and returns at once.
for _ in $(seq 100); do
  [ -e "$program/tarvingo.exe" ] || [ -e "$menu/Tarvingo.lnk" ] || [ -e "$program/uninstall.exe" ] || break
  sleep 0.2
done
for _ in $(seq 50); do [ -d "$program" ] || break; sleep 0.2; done
check "the uninstall removes the exe and its folder" '[ ! -e "$program" ]'
check "the uninstall removes the Start-menu entry" '[ ! -e "$menu" ]'
check "the uninstall leaves nomer.txt" '[ "$(cat "$user_dir/nomer.txt")" = "$(printf "111\r\n")" ]'
rm -f "$user_dir/nomer.txt"

[ "$failures" -eq 0 ]
