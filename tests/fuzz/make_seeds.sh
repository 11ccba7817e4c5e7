#!/usr/bin/env bash
# Makes the fuzzers' seed files from what the programs really write: DfuSe
# files by `oskadi-dfu pack` (one element, several, several targets, named,
# from Intel HEX and ELF input) and their encrypted form. The seeds are kept
# in the repository (tests/fuzz/*/corpus/NAME); run this again when the file
# formats change.
#   tests/fuzz/make_seeds.sh BUILD/bin/oskadi-dfu
set -euo pipefail
dfu=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
dfuse=$here/dfuse/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

printf 'vector table and code\x00\x01\x02\x03' > a.bin
head -c 300 /dev/zero | tr '\0' '\377' > ff.bin
printf '\x10\x20\x30\x40' > b.bin
cp "$dfuse/fuzz_intel_hex/two_segments_crlf.hex" in.hex
cp "$dfuse/fuzz_elf/text_data_bss.elf" in.elf

pack() { "$dfu" pack --vid 0x0483 --pid 0xDF11 --version 0x2200 "$@"; }
pack --element 0x08000000=a.bin -o one_element.dfu
pack --element 0x08000000=a.bin --element 0x08004000=ff.bin -o two_elements.dfu
pack --name Firmware --element 0x08000000=a.bin --alt 1 --name "Option Bytes" --element 0x1FFFC000=b.bin \
  --alt 2 --element 0x1FFF7800=b.bin -o three_targets.dfu
"$dfu" pack --vid 0xFFFF --pid 0xFFFF --version 0xFFFF --input in.hex -o from_hex.dfu
pack --input in.elf --element 0x20000000=b.bin -o from_elf.dfu

for f in one_element two_elements three_targets from_hex from_elf; do
  for fuzzer in fuzz_dfuse_open fuzz_parse_dfu_file; do cp "$f.dfu" "$dfuse/$fuzzer/$f.dfu"; done
done

# The decrypt fuzzer's first byte says how its input is cut: 0, all at once;
# 3 and three sizes, in pieces across the nonce and the blocks.
codec=$here/codec/corpus/fuzz_codec_decrypt
for f in one_element three_targets; do
  printf 'Fuzzing-Key-16ch\n' | "$dfu" encrypt --password-stdin "$f.dfu" "$f.enc"
  { printf '\x00'; cat "$f.enc"; } > "$codec/$f.whole"
  { printf '\x03\x05\x10\x01'; cat "$f.enc"; } > "$codec/$f.pieces"
done
echo "seeds written under $here"
