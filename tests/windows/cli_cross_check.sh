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
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
cd "$work"
export WIN=$windows

# Every byte value and the line ends text mode would change.
python3 - <<'PY'
data = bytes((i * 7 + i // 256) & 0xFF for i in range(7776)) + b"\n\r\n\x1a\r"
open("a.bin", "wb").write(data)
open("b.bin", "wb").write(bytes(range(256)) * 3)

# ELF files as a linker writes them: .text, .data loaded after it but run in
# RAM, .bss with no file bytes; one little-endian ELF32, one big-endian ELF64.
import struct
def elf(is64, big, segments):  # (type, vaddr, paddr, data, memsz)
    e = ">" if big else "<"
    w = "Q" if is64 else "I"
    ehsize, phentsize = (64, 56) if is64 else (52, 32)
    out = b"\x7fELF" + bytes([2 if is64 else 1, 2 if big else 1, 1]) + bytes(9)
    out += struct.pack(e + "HHI" + w * 3 + "IHHHHHH", 2, 40, 1, segments[0][1], ehsize, 0, 0,
                       ehsize, phentsize, len(segments), 0, 0, 0)
    offset = ehsize + phentsize * len(segments)
    for t, vaddr, paddr, data, memsz in segments:
        if is64:
            out += struct.pack(e + "IIQQQQQQ", t, 5, offset, vaddr, paddr, len(data), memsz, 4)
        else:
            out += struct.pack(e + "IIIIIIII", t, offset, vaddr, paddr, len(data), memsz, 5, 4)
        offset += len(data)
    return out + b"".join(s[3] for s in segments)
segments = [(1, 0x08000000, 0x08000000, data[:3000], 3000),
            (1, 0x20000000, 0x08000BB8, data[3000:3500], 0x400),
            (1, 0x20000400, 0x08000DAC, b"", 0x800),
            (1, 0x08004000, 0x08004000, data[3500:], len(data) - 3500)]
open("le32.elf", "wb").write(elf(False, False, segments))
open("be64.elf", "wb").write(elf(True, True, segments))
open("cut.elf", "wb").write(elf(True, True, segments)[:200])
PY
pack_args=(pack --vid 0x0483 --pid 0xdf11 --version 0x0200 --element 0x08000000=a.bin --alt 1 --name "Option bytes" --element 0x1FFFC000=b.bin)

check "pack writes the same bytes" bash -c '
  "$0" "${@:1}" -o linux.dfu && wine "$WIN" "${@:1}" -o windows.dfu && cmp linux.dfu windows.dfu' \
  "$linux" "${pack_args[@]}"
check "pack of ELF input writes the same bytes" bash -c '
  args=(pack --vid 0x0483 --pid 0xdf11 --version 0x0200 --input le32.elf --alt 1 --input be64.elf)
  "$0" "${args[@]}" -o elf-linux.dfu && wine "$WIN" "${args[@]}" -o elf-windows.dfu && cmp elf-linux.dfu elf-windows.dfu &&
  "$0" info elf-linux.dfu | grep -q "08004000"' "$linux"
check "a cut-off ELF file: the same refusal" bash -c '
  args=(pack --vid 1 --pid 2 --version 3 --input cut.elf -o never.dfu)
  "$0" "${args[@]}" 2> refused-linux.txt; [ $? -eq 3 ] || exit 1
  wine "$WIN" "${args[@]}" 2>&1 >/dev/null | tr -d "\r" > refused-windows.txt; [ "${PIPESTATUS[0]}" -eq 3 ] || exit 1
  cat refused-linux.txt && diff refused-linux.txt refused-windows.txt && [ ! -e never.dfu ]' "$linux"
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

checks_done
