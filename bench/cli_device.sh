#!/usr/bin/env bash
# Whole-process device commands on simulated devices with realistic timing, one
# run each (a 1 MiB flash with read-back takes about 70 s):
#  1. oskadi-dfu flash --verify of a 1 MiB image against dfu-util -D, dfu-util -U
#     and cmp on an identical device;
#  2. oskadi-dfu flash --all on 4 devices against 4 flashes one after the other.
#   bench/cli_device.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
dfu=$build/bin/oskadi-dfu
sim=$build/bin/oskadi-dfusim
command -v dfu-util >/dev/null || { echo "dfu-util is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config  # the build's own settings file answers

pack() {  # pack SIZE NAME: random raw image NAME.bin and its encrypted DfuSe file NAME.dfu
  head -c "$1" /dev/urandom >"$work/$2.bin"
  "$dfu" pack --vid 0x0483 --pid 0xDF11 --version 0x2200 --element "0x08000000=$work/$2.bin" \
    -o "$work/$2.dfu" --encrypt
}
seconds() {  # seconds COMMAND...: wall time of COMMAND, its output dropped
  local start=${EPOCHREALTIME/./}
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk -v a="$start" -v b="${EPOCHREALTIME/./}" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

pack $((1 << 20)) one
ours=$(seconds "$sim" --timing realistic -- "$dfu" flash --verify "$work/one.dfu")
theirs=$(seconds "$sim" --timing realistic -- sh -c '
  dfu-util -a 0 -s 0x08000000 -D "$1" && rm -f "$2" &&
  dfu-util -a 0 -s 0x08000000:1048576 -U "$2" && cmp "$1" "$2"' sh "$work/one.bin" "$work/back.bin")
printf 'flash --verify, 1 MiB, realistic timing: oskadi-dfu %.1f s, dfu-util -D/-U + cmp %.1f s\n' "$ours" "$theirs"
echo "time ratio oskadi-dfu / dfu-util = $(ratio "$ours" "$theirs") (lower is better, target <= 1.00)"

pack $((256 << 10)) quarter
all=$(seconds "$sim" --devices 4 --timing realistic -- "$dfu" flash --all "$work/quarter.dfu")
each=$(seconds "$sim" --devices 4 --timing realistic -- sh -c '
  for i in 0 1 2 3; do "$1" flash --device "$i" "$2" || exit 1; done' sh "$dfu" "$work/quarter.dfu")
printf 'flash of 256 KiB on 4 devices, realistic timing: --all %.1f s, one by one %.1f s\n' "$all" "$each"
echo "parallel gain one-by-one / --all = $(ratio "$each" "$all") (4.00 would be perfect)"
