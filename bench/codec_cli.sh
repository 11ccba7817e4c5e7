#!/usr/bin/env bash
# Whole-process codec speed and memory: oskadi-dfu encrypt/decrypt against
# `openssl enc -aes-256-cbc -nopad` on the same 64 MiB file, in one run; and
# oskadi-dfu's peak memory for a 1 MiB and a 256 MiB file.
#   bench/codec_cli.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
dfu=$build/bin/oskadi-dfu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config  # the build's own settings file answers

head -c $((64 << 20)) /dev/urandom >"$work/p64"
head -c $((1 << 20)) /dev/urandom >"$work/p1"
head -c $((256 << 20)) /dev/urandom >"$work/p256"
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
iv=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$dfu" encrypt "$work/p64" "$work/c64"
openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$work/p64" -out "$work/o64"

hyperfine --warmup 1 --runs 5 --export-json "$work/enc.json" \
  -n "oskadi-dfu encrypt" "$dfu encrypt $work/p64 $work/c64.out" \
  -n "openssl enc" "openssl enc -aes-256-cbc -nopad -K $key -iv $iv -in $work/p64 -out $work/o64.out"
hyperfine --warmup 1 --runs 5 --export-json "$work/dec.json" \
  -n "oskadi-dfu decrypt" "$dfu decrypt $work/c64 $work/d64.out" \
  -n "openssl enc -d" "openssl enc -d -aes-256-cbc -nopad -K $key -iv $iv -in $work/o64 -out $work/od64.out"

ratio() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%s / %s = %.2f" % (r[0]["command"], r[1]["command"], r[0]["mean"]/r[1]["mean"]))' "$1"
}
echo "time ratio (lower is better, target <= 1.00):"
ratio "$work/enc.json"
ratio "$work/dec.json"

peak() {  # peak resident set in KiB of one command
  /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
}
echo "peak memory (KiB):"
printf '  oskadi-dfu encrypt 64 MiB: %s   openssl enc: %s\n' \
  "$(peak "$dfu" encrypt "$work/p64" "$work/x")" \
  "$(peak openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$work/p64" -out "$work/y")"
printf '  oskadi-dfu decrypt 64 MiB: %s   openssl enc -d: %s\n' \
  "$(peak "$dfu" decrypt "$work/c64" "$work/x")" \
  "$(peak openssl enc -d -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$work/o64" -out "$work/y")"
printf '  oskadi-dfu encrypt 1 MiB: %s   256 MiB: %s\n' \
  "$(peak "$dfu" encrypt "$work/p1" "$work/x")" "$(peak "$dfu" encrypt "$work/p256" "$work/y")"
