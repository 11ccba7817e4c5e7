#!/usr/bin/env bash
# Starts the real program under Xvfb with one simulated device attached and
# takes the pictures the README shows: the window with the device selected,
# and the sector window of the internal flash.
#   scripts/screenshots.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
out=$(mkdir -p "${2:?out dir}" && cd "$2" && pwd)
display=:97
Xvfb $display -screen 0 800x700x24 -nolisten tcp &
xvfb=$!
trap 'kill $app $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
sleep 1
"$build/bin/oskadi-dfusim" --timing zero -- "$build/bin/oskadi-flash" &
app=$!
for _ in $(seq 50); do
  win=$(xdotool search --name "^Oskadi Flash v[0-9]" 2>/dev/null | head -n 1) && [ -n "$win" ] && break
  sleep 0.2
done
[ -n "${win:-}" ] || { echo "the window did not come up" >&2; exit 1; }
sleep 1
xdotool windowmove "$win" 20 20
sleep 0.5
import -window "$win" "$out/window.png"
# Double-click the first target row to open the sector map.
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove $((X + 60)) $((Y + 146 + 16 + 30)) click --repeat 2 --delay 80 1
for _ in $(seq 25); do
  sec=$(xdotool search --name "^Mapping$" 2>/dev/null | head -n 1) && [ -n "$sec" ] && break
  sleep 0.2
done
[ -n "${sec:-}" ] || { echo "the sector window did not open" >&2; exit 1; }
sleep 0.5
import -window "$sec" "$out/sectors.png"
echo "wrote $out/window.png and $out/sectors.png"
