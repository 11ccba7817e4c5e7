#!/usr/bin/env bash
# The flashing station with 16 simulated devices plugged at once against the
# same station with one, at realistic timing: the boards are flashed side by
# side, so 16 should take about as long as one. Also the station's own CPU
# time per device, from its summary line.
#   bench/station.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
dfu=$build/bin/oskadi-dfu
sim=$build/bin/oskadi-dfusim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config  # the build's own settings file answers

head -c $((64 << 10)) /dev/urandom >"$work/fw.bin"
"$dfu" pack --vid 0x0483 --pid 0xDF11 --version 0x2200 --element "0x08000000=$work/fw.bin" \
  -o "$work/fw.dfu" --encrypt

run() {  # run N: prints "SECONDS CPU_PER_DEVICE" of a station handling N devices
  local start=${EPOCHREALTIME/./} out
  out=$("$sim" --devices "$1" --timing realistic -- "$dfu" station --verify --count "$1" "$work/fw.dfu") ||
    { echo "station failed with $1 devices" >&2; echo "$out" >&2; exit 1; }
  local end=${EPOCHREALTIME/./}
  local cpu
  cpu=$(sed -n 's/.*(\([0-9.]*\) s per device).*/\1/p' <<<"$out")
  [ "$(grep -c ': ok: ' <<<"$out")" -eq "$1" ] || { echo "not every device succeeded" >&2; echo "$out" >&2; exit 1; }
  awk -v a="$start" -v b="$end" -v c="$cpu" 'BEGIN { printf "%.3f %s", (b - a) / 1e6, c }'
}

read -r one one_cpu <<<"$(run 1)"
read -r many many_cpu <<<"$(run 16)"
printf 'station, flash --verify of 64 KiB, realistic timing: 1 device %.1f s, 16 devices %.1f s\n' "$one" "$many"
printf 'station CPU per device: %s s with 1 device, %s s with 16\n' "$one_cpu" "$many_cpu"
awk -v a="$many" -v b="$one" 'BEGIN { r = a / b; printf "time ratio 16 devices / 1 device = %.2f (target <= 1.15): %s\n", r, r <= 1.15 ? "met" : "NOT met" }'
