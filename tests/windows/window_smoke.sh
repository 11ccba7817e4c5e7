#!/usr/bin/env bash
# The Windows window under wine on a virtual screen: it must come up, with no
# device present, and stay up; a screenshot is left beside the programs.
#   tests/windows/window_smoke.sh WINDOWS_FOLDER [SCREENSHOT.png]
set -euo pipefail
dir=$(realpath "$1")
shot=${2:-$dir/../window.png}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$app" "$xvfb" 2>/dev/null || true' EXIT
export DISPLAY=$display
sleep 1
(cd "$dir" && exec wine ./oskadi-flash.exe) >/dev/null 2>&1 &
app=$!
for _ in $(seq 1 90); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Oskadi Flash'; then
    sleep 3
    kill -0 "$app" 2>/dev/null || { echo "window: the program ended"; exit 1; }
    command -v import >/dev/null && import -window root "$shot" 2>/dev/null || true
    echo "window: up ($(xwininfo -root -tree | grep -o '"Oskadi Flash[^"]*"' | head -n1))"
    exit 0
  fi
  kill -0 "$app" 2>/dev/null || { echo "window: the program ended before its window came up"; exit 1; }
  sleep 1
done
echo "window: none came up within 90 s"
exit 1
