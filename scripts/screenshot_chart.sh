#!/usr/bin/env bash
# Takes docs/chart.png: the main window and the readings window side by side
# on a virtual X display, the reception loop receiving the simulated sensor
# (type 1, 921.6k, a reading every millisecond) and recording it.
#   scripts/screenshot_chart.sh              builds in build-release first
#   scripts/screenshot_chart.sh BUILD-DIR    uses zm4comm and zm4sim built there
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/shot_setup.sh
# The recording goes to the documents folder of a home of its own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME/Documents"

Xvfb -displayfd 3 -screen 0 1400x520x24 -nolisten tcp 3>"$work/x" 2>/dev/null &
pids+=($!)
read -r -t 10 display <"$work/x" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"

link=/tmp/ttyZM4SIM1
"$build/sim/zm4sim" --type 1 --rate 921600 --period-us 1000 --link "$link" </dev/null >"$work/sim" &
pids+=($!)
exec {sim_out}<"$work/sim"
read -r -t 10 path <&"$sim_out" || { echo "the simulator did not start" >&2; exit 1; }

"$build/zm4comm" &
pids+=($!)
wid=$(xdotool search --sync --name '^ZM4 serial comm\. EXAMPLE$' | head -n1)
xdotool windowmove "$wid" 10 10
xdotool windowfocus --sync "$wid"
# The port, open, the type; then Execute [F5] and the chart beside it.
xdotool mousemove --window "$wid" 100 46 click 1
xdotool key --window "$wid" ctrl+a
xdotool type --window "$wid" "$link"
xdotool key --window "$wid" Home
for key in alt+o alt+t; do
  xdotool key --window "$wid" "$key"
  sleep 0.5
done
xdotool key --window "$wid" F5
sleep 1
xdotool key --window "$wid" ctrl+g
chart=$(xdotool search --sync --name '^zm4comm readings$' | head -n1)
xdotool windowmove "$chart" 620 10
xdotool windowsize "$chart" 760 420
# Record: the file dialog offers a name in the documents folder; take it.
xdotool windowfocus --sync "$wid"
xdotool key --window "$wid" ctrl+r
dialog=$(xdotool search --sync --name '^Record readings$' | head -n1)
xdotool windowfocus --sync "$dialog"
sleep 0.5
# Through the keyboard, not to the dialog's window: the dialog is gone
# before the key comes up.
xdotool key Return
sleep 9  # most of the 10 s span filled
xdotool mousemove 1390 510  # no hover highlight in the picture
sleep 0.3
mkdir -p docs
import -window root -crop 1390x450+0+0 +repage docs/chart.png
xdotool key --window "$wid" ctrl+shift+r
echo "docs/chart.png: the windows on $path; recorded: $(ls "$HOME/Documents")"
