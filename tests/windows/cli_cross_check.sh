#!/usr/bin/env bash
# The Windows oskadi-dfu under wine against the Linux one: the file commands
# must write the same bytes (the formats are the same on every system), a file
# encrypted on one must decrypt on the other, Unicode names must survive, and
# with no device present the tool says so.
#   tests/windows/cli_cross_check.sh LINUX_OSKADI_DFU WINDOWS_FOLDER
# WINDOWS_FOLDER holds oskadi-dfu.exe and its oskadi-flash.conf.
set -uo pipefail
linux=$(realpath "$1")
windows=$(realpath "$2")/oskadi-dfu.exe
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
passed=0 failed=0
check() {  # name, command...
  local name=$1; shift
  if "$@" >"$work/out.txt" 2>&1; then
    passed=$((passed + 1)); echo "ok      $name"
  else
    failed=$((failed + 1)); echo "FAILED  $name"; sed 's/^/    /' "$work/out.txt" | head -20
  fi
}
export WIN=$windows

# Every byte value and the line ends text mode would change.
python3 - <<'PY'
data = bytes((i * 7 + i // 256) & 0xFF for i in range(7776)) + b"\n\r\n\x1a\r"
open("a.bin", "wb").write(data)
open("b.bin", "wb").write(bytes(range(256)) * 3)
PY
pack_args=(pack --vid 0x0483 --pid 0xdf11 --version 0x0200 --element 0x08000000=a.bin --alt 1 --name "Option bytes" --element 0x1FFFC000=b.bin)

check "pack writes the same bytes" bash -c '
  "$0" "${@:1}" -o linux.dfu && wine "$WIN" "${@:1}" -o windows.dfu && cmp linux.dfu windows.dfu' \
  "$linux" "${pack_args[@]}"
check "encrypted on Linux, decrypted on Windows" bash -c '
  "$0" encrypt linux.dfu enc-linux.dfu && wine "$WIN" decrypt enc-linux.dfu dec-windows.dfu && cmp linux.dfu dec-windows.dfu' "$linux"
check "encrypted on Windows, decrypted on Linux" bash -c '
  wine "$WIN" encrypt linux.dfu enc-windows.dfu && "$0" decrypt enc-windows.dfu dec-linux.dfu && cmp linux.dfu dec-linux.dfu &&
  [ "$(stat -c %s enc-windows.dfu)" = "$(stat -c %s enc-linux.dfu)" ]' "$linux"
check "pack --encrypt decrypts to the plain pack" bash -c '
  wine "$WIN" "${@:1}" --encrypt -o packed-enc.dfu && "$0" decrypt packed-enc.dfu packed-dec.dfu && cmp linux.dfu packed-dec.dfu' \
  "$linux" "${pack_args[@]}"
check "info says the same" bash -c '
  "$0" info linux.dfu > info-linux.txt && wine "$WIN" info linux.dfu | tr -d "\r" > info-windows.txt &&
  diff info-linux.txt info-windows.txt' "$linux"
check "a Unicode name survives" bash -c '
  wine "$WIN" encrypt linux.dfu "Ω-été.dfu" && [ -f "Ω-été.dfu" ] && "$0" decrypt "Ω-été.dfu" plain-u.dfu && cmp linux.dfu plain-u.dfu' "$linux"
check "Unicode names in pack and info" bash -c '
  cp a.bin "ä-日.bin" && wine "$WIN" pack --vid 1 --pid 2 --version 3 --element 0x08000000="ä-日.bin" -o "ö.dfu" &&
  "$0" pack --vid 1 --pid 2 --version 3 --element 0x08000000=a.bin -o plain-a.dfu && cmp plain-a.dfu "ö.dfu" &&
  wine "$WIN" info "ö.dfu" | tr -d "\r" | grep -q "08000000"' "$linux"
check "an existing output is replaced" bash -c '
  echo old > out.dfu && wine "$WIN" decrypt enc-linux.dfu out.dfu && cmp linux.dfu out.dfu && ! ls -A | grep -q "\.part$"'
check "a missing input is an error and writes nothing" bash -c '
  ! wine "$WIN" encrypt missing.dfu never.dfu && [ ! -e never.dfu ]'
check "no device: said so" bash -c 'wine "$WIN" list 2>&1 | tr -d "\r" | grep -qx "No DFU device found."'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
