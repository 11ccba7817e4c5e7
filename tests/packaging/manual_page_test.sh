#!/usr/bin/env bash
# The manual pages against the tool, as man shows them: every line of
# `oskadi-dfu --help` and every command's whole --help text must read word for
# word in oskadi-dfu(1); no command section may be left over; both pages carry
# the version `--version` prints and render without a warning.
#   manual_page_test.sh OSKADI-DFU MAN1-FOLDER VERSION
set -uo pipefail
tool=$1 man1=$2 version=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The text a reader sees, on one line: lines unbroken, no hyphenation (the
# page turns it off), plain ASCII quotes and hyphens.
render() { zcat "$1" | groff -man -Tascii -P-cbou -rLL=400n -rcR=1 2>&1; }
flat() { tr -s ' \n\t' '   ' | sed 's/^ //; s/ $//'; }

for page in oskadi-dfu oskadi-flash; do
  file=$man1/$page.1.gz
  [ -f "$file" ] || { fail "$file is missing"; continue; }
  warnings=$(zcat "$file" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$page(1) renders with warnings: $warnings"
  th=$(zcat "$file" | grep '^\.TH ')
  [[ $th == *"\"Oskadi Flash $version\""* ]] || fail "$page(1) does not name version $version: $th"
done

[ "$("$tool" --version)" = "oskadi-dfu (Oskadi Flash) $version" ] || fail "--version prints '$("$tool" --version)'"

page=$(render "$man1/oskadi-dfu.1.gz" | flat)
help=$("$tool" --help)

# The command list and the lines around it; headings ("Commands:") are the page's own.
while IFS= read -r line; do
  line=$(printf '%s' "${line#Usage: }" | flat)
  [ -z "$line" ] || [[ $line == *: ]] && continue
  [[ $page == *"$line"* ]] || fail "oskadi-dfu(1) lacks this line of --help: $line"
done <<<"$help"

commands=$(sed -n '/^Commands:/,/^$/{/^  [a-z]/s/^  \([a-z-]*\).*/\1/p}' <<<"$help")
[ -n "$commands" ] || fail "no commands in --help"
for command in $commands; do
  text=$("$tool" "$command" --help | flat)
  if [[ $page != *"$text"* ]]; then
    fail "the section of '$command' in oskadi-dfu(1) differs from 'oskadi-dfu $command --help'"
    from=${page#*"Usage: oskadi-dfu $command "}
    echo "  --help: $text"
    echo "  page:   Usage: oskadi-dfu $command ${from:0:${#text}}"
  fi
done
sections=$(zcat "$man1/oskadi-dfu.1.gz" | sed -n 's/^\.SS //p' | tr -d '"')
[ "$(sort <<<"$sections")" = "$(sort <<<"$commands")" ] ||
  fail "command sections in the page ($(echo $sections)) are not the commands of --help ($(echo $commands))"

# What the issue asked the page to cover beside the commands. The source is
# read once: grep -q leaving a pipe early would fail zcat under pipefail.
source_text=$(zcat "$man1/oskadi-dfu.1.gz")
for heading in "EXIT STATUS" FILES "STATION LOG" ENVIRONMENT; do
  grep -q "^\.SH \"\?$heading\"\?$" <<<"$source_text" || fail "oskadi-dfu(1) has no section $heading"
done
for field in time board_id serial path port vid_pid bcd_device firmware firmware_size firmware_crc result message stamp seconds; do
  grep -qx "\.B $field" <<<"$source_text" || fail "STATION LOG does not describe the field $field"
done

[ "$failures" -eq 0 ] && echo "manual pages: every help text is in the page"
exit $((failures > 0))
