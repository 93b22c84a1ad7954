#!/usr/bin/env bash
# Takes docs/windows-window.png and docs/windows-readings.png: zm4comm.exe
# under wine on a virtual X display (Qt's windows platform), talking to the
# simulated sensor (type 1 at 921.6k) on the prefix's COM1 after a type
# query and a reading, then the readings window while the loop (F5) runs.
#   scripts/screenshot-windows.sh WINDOWS-BUILD LINUX-BUILD
#     WINDOWS-BUILD: zm4comm.exe built there on the Qt of scripts/build-qt-windows.sh
#     LINUX-BUILD:   zm4sim built there
set -euo pipefail
cd "$(dirname "$0")/.."
winbuild=$(realpath "$1")
linbuild=$(realpath "$2")
scripts/deps.sh shot windows
qt=$(scripts/build-qt-windows.sh | tail -n 1)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

pids=()
work=$(mktemp -d -t zm4-shot-win.XXXXXX)
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
  true
}
trap cleanup EXIT INT TERM
mkfifo "$work/x" "$work/sim"

Xvfb -displayfd 3 -screen 0 1700x520x24 -nolisten tcp 3>"$work/x" 2>/dev/null &
pids+=($!)
read -r -t 10 display <"$work/x" || { echo "Xvfb did not start" >&2; exit 1; }
# The prefix's desktop takes the display of the first program its server
# runs: DISPLAY is set before the server and wineboot start.
export DISPLAY=":$display"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="Z:${qt//\//\\}\\bin"
mkdir -p "$WINEPREFIX"
"$wineserver" -p >>"$work/wine.log" 2>&1
"$wine" wineboot -i >>"$work/wine.log" 2>&1

# The simulator behind the prefix's COM1.
"$linbuild/sim/zm4sim" --type 1 --rate 921600 --period-us 1000 --link "$WINEPREFIX/dosdevices/com1" \
  </dev/null >"$work/sim" &
pids+=($!)
exec {sim_out}<"$work/sim"
read -r -t 10 path <&"$sim_out" || { echo "the simulator did not start" >&2; exit 1; }

"$wine" "$winbuild/zm4comm.exe" --port COM1 --rate 921.6k --open >>"$work/wine.log" 2>&1 &
pids+=($!)
wid=$(xdotool search --sync --name '^ZM4 serial comm\. EXAMPLE$' | head -n1)
xdotool windowmove "$wid" 10 10
xdotool windowfocus --sync "$wid"
for key in alt+t alt+m; do
  xdotool key --window "$wid" "$key"
  sleep 1  # let the exchange and the repaint finish
done
xdotool mousemove 1690 510  # no hover highlight in the picture
sleep 0.5
mkdir -p docs
import -window "$wid" docs/windows-window.png

xdotool key --window "$wid" F5
sleep 1
xdotool key --window "$wid" ctrl+g
chart=$(xdotool search --sync --name '^zm4comm readings$' | head -n1)
xdotool windowmove "$chart" 620 10
xdotool windowsize "$chart" 1060 420
sleep 6
xdotool mousemove 1690 510
sleep 0.3
import -window root -crop 1690x450+0+0 +repage docs/windows-readings.png
xdotool windowfocus --sync "$wid"
xdotool key --window "$wid" alt+a
echo "docs/windows-window.png, docs/windows-readings.png: zm4comm.exe under wine on $path"
