#!/usr/bin/env bash
# Builds the Debian package from a clean build folder (Release, no tests, no
# benchmarks) and prints the .deb's path as its last line.
#   scripts/package.sh                    -> build-package/zm4comm_<version>_<arch>.deb
#   ZM4_PACKAGE_BUILD=dir scripts/package.sh
# Install it with: sudo apt install ./build-package/zm4comm_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh package
build=${ZM4_PACKAGE_BUILD:-build-package}
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM4_BUILD_TESTS=OFF -DZM4_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >&2
(cd "$build" && cpack -G DEB >&2)
deb=$(find "$build" -maxdepth 1 -name 'zm4comm_*.deb' -print -quit)
[[ -n "$deb" ]] || { echo "package.sh: no .deb was made" >&2; exit 1; }
realpath "$deb"
