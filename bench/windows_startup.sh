#!/usr/bin/env bash
# The window's start-up to its first drawn frame, on Qt's offscreen
# platform: zm4comm.exe under wine (a warm wineserver) against the Linux
# zm4comm in the same run. Each start ends itself once the first frame is
# drawn (--quit-when-shown); the figure is the wall time from exec to exit,
# the median of N starts after one warm-up start.
#   bench/windows_startup.sh WINDOWS-DIR LINUX-BUILD [N]
#     WINDOWS-DIR: holds zm4comm.exe with its DLLs beside it (the installer's
#                  staged folder, build-windows/stage/zm4comm)
set -euo pipefail
windir=$(realpath "$1")
linbuild=$(realpath "$2")
n=${3:-9}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
work=$(mktemp -d -t zm4-startup.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p >>"$work/wine.log" 2>&1
"$wine" wineboot -i >>"$work/wine.log" 2>&1

# Milliseconds of one run of the command.
ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >>"$work/run.log" 2>&1
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

windows() {
  WINEQT_QPA_PLATFORM=offscreen WINEQT_QPA_FONTDIR='Z:\usr\share\wine\fonts' \
    "$wine" "$windir/zm4comm.exe" --quit-when-shown
}
linux() { QT_QPA_PLATFORM=offscreen "$linbuild/zm4comm" --quit-when-shown; }

windows >/dev/null 2>&1
linux >/dev/null 2>&1
win=$(for _ in $(seq "$n"); do ms windows; done | median)
lin=$(for _ in $(seq "$n"); do ms linux; done | median)
echo "start-up to the first frame, offscreen, median of $n: zm4comm.exe under wine $win ms, Linux zm4comm $lin ms" \
  "(ratio $(awk -v a="$win" -v b="$lin" 'BEGIN { printf "%.1f", a / b }'))"
