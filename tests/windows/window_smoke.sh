#!/usr/bin/env bash
# The Windows window under wine on a virtual screen: with no device present it
# must come up, shown, and stay up; a screenshot is left beside the programs.
#   tests/windows/window_smoke.sh WINDOWS_FOLDER [SCREENSHOT.png]
set -uo pipefail
dir=$(realpath "$1")
shot=${2:-$dir/../window.png}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEARCH=win64
title="Oskadi Flash v$(sed -n 's/^project(OskadiFlash VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")"
work=$(mktemp -d)
# A wine of its own: a wine already running in a shared prefix keeps the
# screen it started with (none, or another), and its windows would go there.
export WINEPREFIX=$work/prefix
app= xvfb=
cleanup() {
  [ -z "$app" ] || kill "$app" 2>/dev/null
  wineserver -k >/dev/null 2>&1
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "window: $*"; [ ! -s "$work/app.log" ] || sed 's/^/    /' "$work/app.log" | tail -20; exit 1; }

# Xvfb picks a free display itself and says which once it takes connections.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")

# The prefix is set up, on this screen, before the clock starts.
timeout 300 wineboot -i >/dev/null 2>&1 || true
(cd "$dir" && exec wine ./oskadi-flash.exe) >"$work/app.log" 2>&1 &
app=$!
up=
for _ in $(seq 1 180); do
  kill -0 "$app" 2>/dev/null || fail "the program ended before its window came up"
  if xwininfo -name "$title" 2>/dev/null | grep -q 'Map State: IsViewable'; then up=1; break; fi
  sleep 1
done
[ -n "$up" ] || fail "no window \"$title\" came up within 180 s"
# Up means still up a while later: the device watcher and the first list
# refresh have run by then.
sleep 10
kill -0 "$app" 2>/dev/null || fail "the program ended after its window came up"
xwininfo -name "$title" 2>/dev/null | grep -q 'Map State: IsViewable' || fail "the window went away"
! command -v import >/dev/null || import -window root "$shot" 2>/dev/null || true
echo "window: \"$title\" up and still up 10 s later"
