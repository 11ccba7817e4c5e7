#!/usr/bin/env bash
# Peak memory (maximum resident set) of oskadi-dfu where a file or a device
# claims far more than is worth holding, each against its bound:
#  - a 3 GiB DfuSe file flashed with no device present, the same encrypted on
#    a 1 MiB device, a 3 GiB raw binary with --address on it, pack --element
#    of a 3 GiB binary: each <= 128 MiB;
#  - a backup of a device serving 256 MiB: <= 128 MiB;
#  - 200 MB on standard input for --password-stdin: <= 128 MiB;
#  - flashes of 8 and 40 MiB (the larger one read after the device's map
#    took it): each <= the image's size plus 64 MiB; the target, the peak less
#    the image <= 32 MiB, met or not; and the bytes of peak per byte of image
#    from one to the other (1.00: the image is held once, however many
#    layers hand it on).
# The 3 GiB files are sparse: they take no disk beyond their headers, but the
# encrypted one and pack's output are written in full (about 6 GiB in TMPDIR).
#   bench/memory.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
dfu=$build/bin/oskadi-dfu
sim=$build/bin/oskadi-dfusim
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config  # the build's own settings file answers
mib=$((1 << 20))

# sparse_dfuse FILE BYTES: a valid plain DfuSe file with one element of BYTES
# zero bytes at 0x08000000, its data a hole.
sparse_dfuse() {
  python3 - "$1" "$2" <<'EOF'
import struct, sys, zlib
path, size = sys.argv[1], int(sys.argv[2])
target = b"Target" + bytes([0]) + struct.pack("<I", 1) + b"Internal Flash".ljust(255, b"\0") \
    + struct.pack("<II", 8 + size, 1)
body = target + struct.pack("<II", 0x08000000, size)
prefix = b"DfuSe" + bytes([1]) + struct.pack("<I", 11 + len(body) + size) + bytes([1])
head = prefix + body
crc = zlib.crc32(head)
zeros = bytes(1 << 24)
left = size
while left:
    n = min(left, len(zeros))
    crc = zlib.crc32(zeros[:n], crc)
    left -= n
suffix = struct.pack("<HHHH", 0x2200, 0xDF11, 0x0483, 0x011A) + b"UFD" + bytes([16])
crc = zlib.crc32(suffix, crc)
with open(path, "wb") as f:
    f.write(head)
    f.seek(len(head) + size)
    f.write(suffix + struct.pack("<I", crc ^ 0xFFFFFFFF))
EOF
}

# peak NAME BOUND_MIB [sim ARGS... --] COMMAND...: COMMAND's peak resident
# set, printed against BOUND_MIB; its status and output are not judged here.
peak() {
  local name=$1 bound=$2
  shift 2
  local before=()
  if [ "$1" = sim ]; then
    shift
    while [ "$1" != -- ]; do before+=("$1"); shift; done
    shift
    before=("$sim" "${before[@]}" --)
  fi
  "${before[@]}" /usr/bin/time -f %M -o "$work/kib" "$@" >"$work/out" 2>&1 </dev/null || true
  local kib
  kib=$(tail -n1 "$work/kib")
  last_kib=$kib
  awk -v n="$name" -v k="$kib" -v b="$bound" -v o="$(tail -n1 "$work/out" | cut -c1-90)" \
    'BEGIN { printf "%-40s peak %7.1f MiB, bound %5d MiB, ratio %.2f (<= 1.00)\n    last line: %s\n", n, k / 1024, b, k / 1024 / b, o }'
}

giant=$((3 << 30))
sparse_dfuse "$work/giant.dfu" "$giant"
truncate -s "$giant" "$work/giant.bin"
"$dfu" encrypt "$work/giant.dfu" "$work/giant.enc.dfu" >/dev/null

peak "flash, 3 GiB DfuSe file, no device" 128 "$dfu" flash "$work/giant.dfu"
peak "flash, 3 GiB encrypted, 1 MiB device" 128 sim -- "$dfu" flash "$work/giant.enc.dfu"
rm -f "$work/giant.enc.dfu"
peak "flash --address, 3 GiB raw, 1 MiB device" 128 sim -- "$dfu" flash --address 0x08000000 "$work/giant.bin"
peak "pack --element, 3 GiB" 128 "$dfu" pack --vid 0x0483 --pid 0xDF11 --version 0x2200 \
  --element "0x08000000=$work/giant.bin" -o "$work/packed.dfu"
rm -f "$work/packed.dfu"
peak "backup, 256 MiB device" 128 sim --layout "1:0:@Internal Flash /0x08000000/256*001Mg" -- \
  "$dfu" backup "$work/backup.dfu"
rm -f "$work/backup.dfu"
head -c 200000000 /dev/zero | tr '\0' 'p' >"$work/password"
sparse_dfuse "$work/small.dfu" 1024
peak "--password-stdin, 200 MB" 128 sh -c '"$1" encrypt --password-stdin "$2" "$3" <"$4"' sh \
  "$dfu" "$work/small.dfu" "$work/small.enc.dfu" "$work/password"
rm -f "$work/password"

declare -A flash_kib
flash_over=32  # MiB: the constant a flash's peak may hold beside its image
met=yes
for size in 8 40; do
  head -c $((size * mib)) /dev/urandom >"$work/image.bin"
  "$dfu" pack --vid 0x0483 --pid 0xDF11 --version 0x2200 --element "0x08000000=$work/image.bin" \
    -o "$work/image.dfu" --encrypt >/dev/null
  peak "flash, $size MiB encrypted, 64 MiB device" $((size + 64)) \
    sim --layout "1:0:@Internal Flash /0x08000000/64*001Mg" -- "$dfu" flash "$work/image.dfu"
  flash_kib[$size]=$last_kib
  over=$(awk -v k="$last_kib" -v s="$size" 'BEGIN { printf "%.1f", k / 1024 - s }')
  awk -v o="$over" -v c="$flash_over" 'BEGIN { exit !(o <= c) }' || met=no
  echo "    peak - image: $over MiB (target <= $flash_over MiB)"
done
awk -v a="${flash_kib[8]}" -v b="${flash_kib[40]}" \
  'BEGIN { printf "flash peak per byte of image (8 -> 40 MiB): %.2f bytes (1.00: held once)\n", (b - a) / 1024 / 32 }'
echo "flash target, peak - image <= $flash_over MiB: $([ $met = yes ] && echo met || echo NOT met)"
