#!/usr/bin/env bash
# Installs what is missing, builds zm4comm and starts it. By default a
# simulated sensor (type 1, 921.6k, not streaming) serves on a pseudo-terminal
# that the port list offers as /tmp/ttyZM4SIM0, and the window starts on that
# port, already open; closing the window stops the simulator.
#   scripts/run.sh            window and simulated sensor
#   scripts/run.sh --no-sim   window only, for a real sensor
set -euo pipefail
cd "$(dirname "$0")/.."

sim=1
for arg in "$@"; do
  case "$arg" in
    --no-sim) sim=0 ;;
    *) echo "usage: scripts/run.sh [--no-sim]" >&2; exit 2 ;;
  esac
done

scripts/deps.sh run
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM4_BUILD_TESTS=OFF -DZM4_BUILD_BENCH=OFF >/dev/null
cmake --build build-release --target zm4comm zm4sim -j"$(nproc)"

if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "no display: run it inside a desktop session, or as: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

sim_pid=
cleanup() { [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; true; }
trap cleanup EXIT INT TERM
if ((sim)); then
  link=/tmp/ttyZM4SIM0
  coproc SIM { exec build-release/sim/zm4sim --type 1 --rate 921600 --link "$link" < /dev/null; }
  sim_pid=$SIM_PID
  # Wait for the simulator to announce its port (its first line).
  if ! read -r -t 10 path <&"${SIM[0]}"; then
    echo "the simulator did not start" >&2
    exit 1
  fi
  echo "simulated sensor on $path (listed as $link)"
  build-release/zm4comm --port "$link" --open
else
  build-release/zm4comm
fi
