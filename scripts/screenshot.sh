#!/usr/bin/env bash
# Takes docs/window.png: the window on a virtual X display, talking to the
# simulated sensor (type 1 at 921.6k) after a type query and one reading.
#   scripts/screenshot.sh              builds in build-release first
#   scripts/screenshot.sh BUILD-DIR    uses zm4comm and zm4sim built there
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/shot_setup.sh

# A free display; Xvfb announces its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 800x400x24 -nolisten tcp 3>"$work/x" 2>/dev/null &
pids+=($!)
read -r -t 10 display <"$work/x" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"

# The simulator announces its port on its first line; keep reading its
# output open for as long as it runs.
link=/tmp/ttyZM4SIM0
"$build/sim/zm4sim" --type 1 --rate 921600 --link "$link" </dev/null >"$work/sim" &
pids+=($!)
exec {sim_out}<"$work/sim"
read -r -t 10 path <&"$sim_out" || { echo "the simulator did not start" >&2; exit 1; }

"$build/zm4comm" &
pids+=($!)
wid=$(xdotool search --sync --name '^ZM4 serial comm\. EXAMPLE$' | head -n1)
xdotool windowfocus --sync "$wid"
# Type the port into the port box, open it, ask for the type, take a reading.
xdotool mousemove --window "$wid" 100 46 click 1
xdotool key --window "$wid" ctrl+a
xdotool type --window "$wid" "$link"
xdotool key --window "$wid" Home
for key in alt+o alt+t alt+m; do
  xdotool key --window "$wid" "$key"
  sleep 0.5  # let the exchange and the repaint finish
done
xdotool mousemove 700 380  # no hover highlight in the picture
sleep 0.3
mkdir -p docs
import -window "$wid" docs/window.png
echo "docs/window.png: the window on $path"
