#!/usr/bin/env bash
# Completion for bash, zsh and fish, each asked as a Tab in that shell asks:
# the commands and every command's options as --help names them, files by
# kind, and the indices, paths and serial numbers of the devices attached (two
# simulated ones, serial numbers 3677375A3036 and SIM0002).
#   oskadi-dfusim --device serial=3677375A3036 --device serial=SIM0002 -- \
#     completion_test.sh COMPLETION-FOLDER TOOL-FOLDER
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
completion=$(cd "$1" && pwd)
export PATH=$(cd "$2" && pwd):$PATH
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for need in /usr/share/bash-completion/bash_completion zsh fish; do
  [ -e "$need" ] || command -v "$need" >/dev/null ||
    { echo "FAIL: $need is missing (packages bash-completion, zsh, fish; ./build.sh test installs them)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch a.dfu b.hex c.elf d.bin e.txt f.jsonl
mkdir sub

# The candidates SHELL offers for LINE, one a line, sorted: without the
# descriptions, the part of the word before an "=" that the shell keeps, and
# the "/" after a folder, which the shells show differently.
candidates() {
  case $1 in
    bash) bash --norc --noprofile "$here/bash_complete.sh" "$2" "$completion/oskadi-dfu.bash" 2>&1 ;;
    zsh) zsh -f "$here/zsh_complete.zsh" "$completion" "$2" 2>&1 ;;
    fish) fish --no-config -c 'set -p fish_complete_path $argv[1]; complete -C $argv[2]' "$completion" "$2" 2>&1 | cut -f1 ;;
  esac | sed 's/^[^=]*=//; s:/$::' | grep -v '^$' | sort -u
}

expect() {  # SHELL LINE EXPECTED...
  local shell=$1 line=$2 got want
  shift 2
  got=$(candidates "$shell" "$line")
  want=$(printf '%s\n' "$@" | grep -v '^$' | sort -u)
  [ "$got" = "$want" ] || fail "$shell: '$line' offers [$(echo $got)], expected [$(echo $want)]"
}

# A command's options as its --help names them: in the Usage lines and at the
# head of the option lines.
help_options() {
  oskadi-dfu "$1" --help |
    awk '/^Usage:/ { usage = 1; print; next } usage && /^        / { print; next } { usage = 0 } /^  -/' |
    grep -oE -- '(^|[[ |])--?[a-z][a-z-]*' | sed 's/^[[ |]*//' | sort -u
}

commands=$(oskadi-dfu --help | sed -n '/^Commands:/,/^$/{/^  [a-z]/s/^  \([a-z-]*\).*/\1/p}')
read -ra command_list <<<"$(echo $commands)"
[ ${#command_list[@]} -ge 12 ] || fail "--help lists only: $commands"
devices=(0 1 usb:1-1:0483:DF11 usb:1-2:0483:DF11)
serials=(3677375A3036 SIM0002)

for shell in bash zsh fish; do
  expect $shell "oskadi-dfu fl" flash
  expect $shell "oskadi-dfu " "${command_list[@]}"
  expect $shell "oskadi-dfu --" --help --version

  for command in "${command_list[@]}"; do
    # -h and --help are everyone's; the rest must be exactly the command's.
    mapfile -t want < <(help_options "$command")
    got=$(candidates $shell "oskadi-dfu $command -" | grep -vx -e -h -e --help)
    [ "$got" = "$(printf '%s\n' "${want[@]}")" ] ||
      fail "$shell: 'oskadi-dfu $command -' offers [$(echo $got)], its --help names [${want[*]}]"
  done

  for command in flash verify station; do
    expect $shell "oskadi-dfu $command " a.dfu b.hex c.elf d.bin sub
  done
  for command in encrypt decrypt info backup; do
    expect $shell "oskadi-dfu $command " a.dfu sub
  done
  expect $shell "oskadi-dfu flash --verify -- " a.dfu b.hex c.elf d.bin sub
  expect $shell "oskadi-dfu info su" sub
  expect $shell "oskadi-dfu erase a"  # no file to name
  expect $shell "oskadi-dfu pack --input " b.hex c.elf sub
  expect $shell "oskadi-dfu pack -o " a.dfu sub
  expect $shell "oskadi-dfu pack --element 0x08000000=" d.bin sub
  expect $shell "oskadi-dfu station --log " f.jsonl sub
  expect $shell "oskadi-dfu station --log=" f.jsonl sub

  # The devices as `oskadi-dfu list` shows them now.
  expect $shell "oskadi-dfu flash --device " "${devices[@]}"
  expect $shell "oskadi-dfu erase --serial " "${serials[@]}"
  expect $shell "oskadi-dfu backup --serial=" "${serials[@]}"
  expect $shell "oskadi-dfu verify --serial 36" 3677375A3036
done

# A path's colons are word breaks to bash: only the part after the last one
# is replaced, and so offered.
expect bash "oskadi-dfu leave --device usb:1-" 1-1:0483:DF11 1-2:0483:DF11

[ "$failures" -eq 0 ] && echo "completion: bash, zsh and fish offer what the tool takes"
exit $((failures > 0))
