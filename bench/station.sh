#!/usr/bin/env bash
# The flashing station with 16 simulated devices plugged at once against the
# same station with one, at realistic timing: the boards are flashed side by
# side, so 16 should take about as long as one. Also the station's own CPU
# time per device, from its summary line. Then what a serial number seen
# before costs, against a full flash: a board that comes back holding the
# firmware is only read back; one with the serial of a board done before but
# memory of its own is read up to its first difference, then flashed.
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

# One board flashed, then a board with its serial: the same board again
# (replug 1, left alone) or another one (plug, flashed). Prints the two
# boards' seconds from the station's log.
seen_again() {  # seen_again "replug 1" | "plug serial=3677375A3036"
  local fifo=$work/control log=$work/seen.jsonl
  rm -f "$log"
  "$sim" --timing realistic --control "$fifo" -- "$dfu" station --count 2 --log "$log" "$work/fw.dfu" \
    >"$work/seen.out" 2>&1 &
  local pid=$!
  for _ in $(seq 600); do [ -s "$log" ] && break; sleep 0.1; done
  [ -s "$log" ] || { echo "the first board was not flashed" >&2; cat "$work/seen.out" >&2; exit 1; }
  echo "$1" >"$fifo"
  wait "$pid" || { echo "station failed" >&2; cat "$work/seen.out" >&2; exit 1; }
  sed -n 's/.*"result":"\([a-z]*\)".*"seconds":\([0-9.]*\)}/\1 \2/p' "$log" | tr '\n' ' '
}

read -r r1 full r2 same <<<"$(seen_again "replug 1")"
[ "$r1 $r2" = "ok unchanged" ] || { echo "expected ok, then unchanged; got $r1, $r2" >&2; exit 1; }
read -r r1 full2 r2 other <<<"$(seen_again "plug serial=3677375A3036")"
[ "$r1 $r2" = "ok ok" ] || { echo "expected ok, then ok; got $r1, $r2" >&2; exit 1; }
printf 'serial seen before, 64 KiB, realistic timing: full flash %.2f s; the board again, left alone %.2f s; another board with its serial %.2f s (its first flash %.2f s)\n' \
  "$full" "$same" "$other" "$full2"
awk -v s="$same" -v f="$full" -v o="$other" -v g="$full2" 'BEGIN {
  printf "time ratio board seen again and left alone / full flash = %.2f\n", s / f
  printf "extra time ratio (another board with a seen serial - full flash) / full flash = %.2f\n", (o - g) / g }'
