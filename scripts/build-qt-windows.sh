#!/usr/bin/env bash
# Builds Qt 6.4.2's base libraries (Core, Gui, Widgets, Test, the windows and
# offscreen platform plugins, the styles and the image plugins) for 64-bit
# Windows with mingw-w64, from Debian's own source package of qt6-base with
# the patch in cmake/qt-windows/, and installs them into a cache outside the
# clone. Prints the cache's path on its last line of stdout.
#
#   scripts/build-qt-windows.sh          # builds when missing, else only prints
#   ZM4_QT_WINDOWS_CACHE=DIR             # the cache's parent (default: $XDG_CACHE_HOME/zm4comm)
#
# The cache's name carries a hash of the patch, the configure options and the
# toolchain file, so a change to any of them builds a new one. The build runs in
# a scratch folder and is moved into place only once installed whole: a failed
# or interrupted build leaves no half cache behind. About 30 minutes on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
here=$root/cmake/qt-windows
version=6.4.2

hash=$(cat "$here/qtbase-mingw-noopengl.patch" "$here/configure-options.txt" "$here/mingw-toolchain.cmake" \
  | sha256sum | cut -c1-12)
parent=${ZM4_QT_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zm4comm}
prefix=$parent/qt-$version-mingw-$hash
if [[ -f $prefix/lib/cmake/Qt6/Qt6Config.cmake ]]; then
  echo "$prefix"
  exit 0
fi

# One build at a time on a machine: a second run waits, then finds the cache.
mkdir -p "$parent"
exec 9>"$parent/.build.lock"
flock 9
if [[ -f $prefix/lib/cmake/Qt6/Qt6Config.cmake ]]; then
  echo "$prefix"
  exit 0
fi

start=$SECONDS
step() { echo "== qt for windows: $* ($((SECONDS - start)) s)" >&2; }

# The host tools (moc, uic, rcc) come from Debian's Linux Qt of the same
# version; the sources from the archive's source lines.
"$root/scripts/deps.sh" qt-windows >&2

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then
  step "adding the archive's source lines"
  # The same archives and suites as the machine's binary lines.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    sed -n 's/^Types: deb$/Types: deb-src/; p' "$f"
    echo
  done | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/zm4comm-src.sources >/dev/null
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list \
      | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/zm4comm-src.list >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq >&2
fi

mkdir -p "$parent"
work=$(mktemp -d "$parent/qt-build.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

step "fetching Debian's source of qt6-base $version"
# The same Debian revision as the host tools.
debver=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
[[ $debver == "$version"* ]] || { echo "build-qt-windows: the host tools are Qt $debver, not $version" >&2; exit 1; }
(cd "$work" && apt-get source -qq "qt6-base=$debver" >"$work/source.log" 2>&1) \
  || { tail -n 20 "$work/source.log" >&2; exit 1; }
src=$(find "$work" -maxdepth 1 -type d -name "qt6-base-$version*" | head -n1)
[[ -n $src ]] || { echo "build-qt-windows: no source of qt6-base $version unpacked" >&2; exit 1; }
# Without OpenGL and Direct2D two guards of the windows platform plugin are wrong.
patch -d "$src" -p1 --quiet < "$here/qtbase-mingw-noopengl.patch"

step "configuring"
mapfile -t options < <(grep -v '^\s*\(#\|$\)' "$here/configure-options.txt")
cmake -G Ninja -S "$src" -B "$work/build" \
  -DCMAKE_TOOLCHAIN_FILE="$here/mingw-toolchain.cmake" \
  -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCMAKE_INSTALL_PREFIX="$work/install" \
  "${options[@]}" >"$work/configure.log" 2>&1 \
  || { tail -n 40 "$work/configure.log" >&2; exit 1; }

step "building (about 950 steps)"
# ninja's status line, one line per 50 steps, so a log shows the progress.
NINJA_STATUS='[%f/%t] ' ninja -C "$work/build" -j"$(nproc)" 2>&1 \
  | awk '/^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), a, "/"); if (a[1] % 50 == 0 || a[1] == a[2]) { print "   " $1; fflush() } next } /error|Error|FAILED/ { print; fflush() }' >&2
[[ ${PIPESTATUS[0]} -eq 0 ]] || { echo "build-qt-windows: the build failed" >&2; exit 1; }

step "installing"
cmake --install "$work/build" >"$work/install.log" 2>&1 || { tail -n 20 "$work/install.log" >&2; exit 1; }
rm -rf "$prefix"
mv "$work/install" "$prefix"
step "done: $prefix"
echo "$prefix"
