#!/usr/bin/env bash
# Cross-builds zm4comm for 64-bit Windows with mingw-w64 (the core, zm4ctl,
# the window on the Qt that scripts/build-qt-windows.sh builds into a cache
# when missing, about 30 minutes once) and runs the tests under Wine: the
# pure tests, the recorder, the window's offscreen tests, the Windows
# backend, zm4ctl.exe and the window against the simulator, which runs
# natively on a pseudo-terminal that the Wine prefix sees as COM9; then
# builds the installer and installs, starts and uninstalls it silently in a
# fresh prefix (tests/windows/test_installer.sh).
#
#   bash scripts/test-windows.sh
#   ZM4_LINUX_BUILD=build-asan bash scripts/test-windows.sh   # take zm4sim from there
#   ZM4_WINDOWS_BUILD=build-windows                            # the Windows build folder (default)
#   ZM4_WINDOWS_QT=0                                           # without Qt for Windows, the window and the installer
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS
step() { echo "== $* ($((SECONDS - start)) s)"; }

# What the Linux simulator needs, then the cross compiler, Wine and the
# GoogleTest sources.
scripts/deps.sh windows
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

step "building zm4sim for Linux"
# The simulator, built for Linux: from a given build folder, else only it.
linux_build=${ZM4_LINUX_BUILD:-build-linux-sim}
if [[ ! -f $linux_build/CMakeCache.txt ]]; then
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZM4_BUILD_TESTS=OFF -DZM4_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$linux_build" --target zm4sim -j"$(nproc)"
sim=$(cd "$linux_build" && pwd)/sim/zm4sim

# Qt for Windows: returns at once when the cache holds it (ZM4_WINDOWS_QT=0
# leaves it, the window and the installer out).
qt=
if [[ ${ZM4_WINDOWS_QT:-1} != 0 ]]; then
  step "Qt for Windows"
  qt=$(scripts/build-qt-windows.sh | tail -n 1)
fi

step "cross-building for Windows"
# Everything and its tests for Windows, in Release: the installer is made
# from the same build.
build=${ZM4_WINDOWS_BUILD:-build-windows}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM4_QT_WINDOWS="$qt" "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j"$(nproc)"

# A private Wine prefix with one wineserver for the whole run. Wine's own
# output goes to a log: the helper processes it starts inherit the output of
# the first program, and the server writes a long report when a
# pseudo-terminal closes under an open port.
step "making a Wine prefix"
work=$(mktemp -d -t zm4-wine.XXXXXX)
log=$work/wine.log
bridge_pid=
cleanup() {
  status=$?
  [[ -n $bridge_pid ]] && kill "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  if ((status != 0)) && [[ -s $log ]]; then
    echo "--- last lines of the Wine log:"
    tail -n 20 "$log"
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
"$wineserver" -p >>"$log" 2>&1
"$wine" wineboot -i >>"$log" 2>&1

# The simulator behind COM9, and its control line for the tests: each test
# starts a fresh simulator through it and flips its switches.
c++ -std=c++20 -O1 -Wall -Wextra -Wpedantic -Wshadow -I"$root" -DZM4SIM_PATH="\"$sim\"" \
  tests/windows/sim_bridge.cpp serial/clock_linux.cpp -o "$work/sim_bridge"
"$work/sim_bridge" --link "$WINEPREFIX/dosdevices/com9" --port-file "$work/control-port" >>"$log" 2>&1 &
bridge_pid=$!
for _ in $(seq 100); do
  [[ -s $work/control-port ]] && break
  kill -0 "$bridge_pid" 2>/dev/null || { echo "sim_bridge did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/control-port ]] || { echo "sim_bridge did not listen" >&2; exit 1; }
export ZM4_SIM_PORT=COM9
export ZM4_SIM_CONTROL=127.0.0.1:$(cat "$work/control-port")

step "running the tests under Wine"
# One at a time: the port tests share the simulator.
(cd "$build" && ctest --output-on-failure --no-tests=error --timeout 300)

if [[ -n $qt ]]; then
  step "the installer, silently under Wine in a fresh prefix"
  setup=$(ZM4_PACKAGE_WINDOWS_BUILD="$build" scripts/package-windows.sh | tail -n 1)
  tests/windows/test_installer.sh "$setup"
fi
echo "test-windows.sh: $((SECONDS - start)) s"
