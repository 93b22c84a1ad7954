#!/usr/bin/env bash
# Takes docs/measure.png (the readings window with its Measure panel: a
# median filter, limits on, the judgement) and docs/spectrum.png (its
# Spectrum view of two sines) on a virtual X display, the reception loop
# receiving the simulated sensor (type 1) with a signal.
#   scripts/screenshot_measure.sh              builds in build-release first
#   scripts/screenshot_measure.sh BUILD-DIR    uses zm4comm and zm4sim built there
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/shot_setup.sh
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"

Xvfb -displayfd 3 -screen 0 1100x560x24 -nolisten tcp 3>"$work/x" 2>/dev/null &
pids+=($!)
read -r -t 10 display <"$work/x" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"

# One picture: the simulator with `signal`, the window on it, the readings
# window at 1000x520; `steps` then run in the readings window.
shoot() {
  local signal=$1 period=$2 out=$3 settle=$4
  shift 4
  local link=/tmp/ttyZM4SIM-shot
  "$build/sim/zm4sim" --type 1 --rate 921600 --period-us "$period" --signal "$signal" --link "$link" \
    </dev/null >"$work/sim" &
  local sim=$!
  pids+=($sim)
  exec {sim_out}<"$work/sim"
  read -r -t 10 _ <&"$sim_out" || { echo "the simulator did not start" >&2; exit 1; }

  "$build/zm4comm" --port "$link" &
  local app=$!
  pids+=($app)
  local wid
  wid=$(xdotool search --sync --name '^ZM4 serial comm\. EXAMPLE$' | head -n1)
  xdotool windowmove "$wid" 700 300
  xdotool windowfocus --sync "$wid"
  for key in alt+o alt+t; do
    xdotool key --window "$wid" "$key"
    sleep 0.5
  done
  xdotool key --window "$wid" F5
  sleep 0.5
  xdotool key --window "$wid" ctrl+g
  local chart
  chart=$(xdotool search --sync --name '^zm4comm readings$' | head -n1)
  xdotool windowmove "$chart" 0 0
  xdotool windowsize "$chart" 1000 520
  xdotool windowfocus --sync "$chart"
  sleep 0.3
  for step in "$@"; do
    case $step in
      sleep:*) sleep "${step#sleep:}" ;;
      type:*) xdotool type --delay 30 "${step#type:}" ;;
      *) xdotool key --clearmodifiers "$step" ;;
    esac
    sleep 0.2
  done
  sleep "$settle"
  xdotool mousemove 1090 550  # no hover highlight in the picture
  sleep 0.3
  mkdir -p docs
  import -window root -crop 1000x520+0+0 +repage "$out"
  kill "$app" "$sim" 2>/dev/null || true
  wait "$app" "$sim" 2>/dev/null || true
  exec {sim_out}<&-
}

# A slow wobble with noise and spikes: a median of 15 takes the spikes out;
# the limits at +-35 um around 30 mm: now and then a value lies outside.
shoot "sine:0.4@0.03,noise:0.003,spikes:3000@0.2" 1000 docs/measure.png 9 \
  alt+f Down Down Down Down Down Down Return \
  alt+l alt+w ctrl+a type:29.965 Tab alt+h ctrl+a type:30.035 Tab

# Two sines and noise at 500 readings a second (a pace a busy machine keeps
# too: the frequencies come from the times the readings arrive), N = 2048,
# on a logarithmic axis.
shoot "sine:37@0.05,sine:120@0.02,noise:0.002" 2000 docs/spectrum.png 7 \
  alt+c sleep:0.5 alt+n Up Up Return alt+q Down Return
echo "docs/measure.png, docs/spectrum.png taken"
