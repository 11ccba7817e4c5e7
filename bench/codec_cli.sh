#!/usr/bin/env bash
# Whole-process codec speed and memory: oskadi-dfu encrypt, and decrypt with
# its check of the DfuSe file it gives, against `openssl enc -aes-256-cbc
# -nopad` on the same 64 MiB, in one run; and oskadi-dfu's peak memory for a
# 1 MiB and a 256 MiB file.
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
# A DfuSe file of exactly 64 MiB (one element; prefix, target prefix, element
# header and suffix take 309 bytes), as decrypt checks what it gives.
head -c $(((64 << 20) - 309)) "$work/p64" >"$work/e64"
"$dfu" pack --vid 0x0483 --pid 0xDF11 --version 0x0100 --element 0x08000000="$work/e64" -o "$work/f64"
"$dfu" encrypt "$work/f64" "$work/c64"
openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$work/f64" -out "$work/o64"

hyperfine --warmup 1 --runs 5 --export-json "$work/enc.json" \
  -n "oskadi-dfu encrypt" "$dfu encrypt $work/p64 $work/c64.out" \
  -n "openssl enc" "openssl enc -aes-256-cbc -nopad -K $key -iv $iv -in $work/p64 -out $work/o64.out"
hyperfine --warmup 1 --runs 5 --export-json "$work/dec.json" \
  -n "oskadi-dfu decrypt (checked)" "$dfu decrypt $work/c64 $work/d64.out" \
  -n "openssl enc -d" "openssl enc -d -aes-256-cbc -nopad -K $key -iv $iv -in $work/o64 -out $work/od64.out"

# Wall time, and CPU time (user and system): on a shared machine the second
# is the steadier, while the first also counts our fsync of the output.
ratio() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; cpu=lambda x: x["user"]+x["system"]; print("%s / %s = %.2f (CPU time %.2f)" % (r[0]["command"], r[1]["command"], r[0]["mean"]/r[1]["mean"], cpu(r[0])/cpu(r[1])))' "$1"
}
echo "time ratio (lower is better; target <= 1.00 for encrypt, <= 1.05 for the checked decrypt):"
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
