#!/usr/bin/env bash
# The Windows installer under wine, in a throwaway 64-bit Windows: silently in,
# with the programs, settings file and README in place, the Start-menu entry
# and the Apps-list entry there and the installed tool working; silently out
# again, with nothing of it left but the user's own settings.
#   tests/windows/installer_check.sh SETUP.exe WINDOWS_FOLDER
# WINDOWS_FOLDER holds what the installer was made from.
set -uo pipefail
setup=$(realpath "$1")
folder=$(realpath "$2")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEARCH=win64
WINEPREFIX=$(mktemp -d)
export WINEPREFIX
unset DISPLAY  # silent: no screen needed
work=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$WINEPREFIX" "$work"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

timeout 600 wineboot -i >/dev/null 2>&1
wineserver -w
dest='C:\Program Files\Oskadi Flash'
export DEST=$WINEPREFIX/drive_c/Program\ Files/Oskadi\ Flash
export LINK=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Oskadi\ Flash.lnk
export KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Oskadi Flash'
export FOLDER=$folder
installed=(oskadi-flash.exe oskadi-dfu.exe oskadi-flash.conf README.txt)

check "silent install" bash -c 'wine "$0" /S "/D=$1" && wineserver -w' "$setup" "$dest"
check "programs, settings file and README as packaged" bash -c '
  for f in "$@"; do cmp "$FOLDER/$f" "$DEST/$f" || exit 1; done; [ -f "$DEST/Uninstall.exe" ]' "${installed[@]}"
check "Start-menu entry for the window" bash -c '
  [ -f "$LINK" ] && python3 -c "import sys; d = open(sys.argv[1], \"rb\").read()
sys.exit(not any(s in d for s in (b\"oskadi-flash.exe\", \"oskadi-flash.exe\".encode(\"utf-16-le\"))))" "$LINK"'
check "listed among the installed programs" bash -c 'wine reg query "$KEY" /v UninstallString | tr -d "\r" | grep -q "Uninstall.exe"'
check "the installed tool runs: no device, said so" bash -c '
  wine "$DEST/oskadi-dfu.exe" list 2>&1 | tr -d "\r" | grep -qx "No DFU device found."'

# The user's own settings are theirs: the uninstaller leaves them.
appdata=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)
case $appdata in "$WINEPREFIX"/?*) ;; *) echo "No %APPDATA% in the prefix: '$appdata'"; exit 1 ;; esac
export USER_CONF=$appdata/oskadi-flash/oskadi-flash.conf
mkdir -p "$(dirname "$USER_CONF")" && cp "$folder/oskadi-flash.conf" "$USER_CONF"
# The uninstaller runs again from a copy and returns at once; the prefix's
# processes all ending is its end.
check "silent uninstall" bash -c 'wine "$DEST/Uninstall.exe" /S && wineserver -w'
check "nothing installed is left" bash -c '
  [ ! -e "$DEST" ] || { ls -la "$DEST"; exit 1; }
  [ ! -e "$LINK" ] || { echo "Start-menu entry left"; exit 1; }
  ! wine reg query "$KEY" >/dev/null 2>&1 || { echo "Apps-list entry left"; exit 1; }
  ! wine reg query "HKLM\Software\Oskadi Flash" >/dev/null 2>&1 || { echo "registry key left"; exit 1; }'
check "the user's settings stay" test -f "$USER_CONF"

checks_done
