# Sourced by the screenshot scripts: what they need installed, the programs
# (built in build-release, or taken from the build folder given as $1), and a
# work folder with the fifos x (Xvfb's display) and sim (the simulator's
# output). Processes started into pids are stopped, last first, and the work
# folder removed when the script ends.
scripts/deps.sh run shot
if (($#)); then
  build=$1
else
  build=build-release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM4_BUILD_TESTS=OFF -DZM4_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target zm4comm zm4sim -j2
fi

pids=()
work=$(mktemp -d)
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
  true
}
trap cleanup EXIT INT TERM
mkfifo "$work/x" "$work/sim"
