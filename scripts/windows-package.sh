#!/usr/bin/env bash
# Lays out the Windows programs for people to run: OUT/OskadiFlash/ with both
# programs and the settings file (Qt is linked in, with its Windows platform
# plugin and style; only system DLLs are needed), a zip of it, and an
# installer when NSIS is there.
#   scripts/windows-package.sh BUILD_DIR OUT_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1 out=$2
dir=$out/OskadiFlash
rm -rf "$dir" && mkdir -p "$dir"
for exe in oskadi-flash.exe oskadi-dfu.exe; do
  x86_64-w64-mingw32-strip -o "$dir/$exe" "$build/bin/$exe"
done
# Text files in the Windows way, for Notepad's sake.
sed 's/$/\r/' "$top/platform/oskadi-flash.conf" > "$dir/oskadi-flash.conf"
sed 's/$/\r/' "$top/README.md" > "$dir/README.txt"
# Only the system's own DLLs may be needed: anything else would be missing on
# the user's machine.
x86_64-w64-mingw32-objdump -p "$dir"/*.exe | sed -n 's/^\tDLL Name: //p' | sort -u > "$out/dlls.txt"
if grep -viE '^(api-ms-win-[a-z0-9-]+|kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|imm32|winmm|ws2_32|uxtheme|dwmapi|version|shlwapi|setupapi|bcrypt|crypt32|msvcrt|cfgmgr32|netapi32|userenv|winspool\.drv|mpr|rpcrt4|wtsapi32|dwrite|d3d9|d3d11|dxgi|authz|comctl32|uiautomationcore|shcore)\.dll$' "$out/dlls.txt"; then
  echo "The programs need DLLs that Windows does not have (listed above)" >&2
  exit 1
fi
rm -f "$out/OskadiFlash.zip"
(cd "$out" && zip -qr OskadiFlash.zip OskadiFlash)
if command -v makensis >/dev/null; then
  makensis -V2 -DSRC="$(cd "$dir" && pwd)" -DOUT="$(cd "$out" && pwd)/OskadiFlash-setup.exe" \
    "$top/packaging/windows/installer.nsi" >/dev/null
fi
echo "Windows programs: $dir ($out/OskadiFlash.zip)"
