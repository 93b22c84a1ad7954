#!/usr/bin/env bash
# Builds zm4comm.exe and zm4ctl.exe for 64-bit Windows (Release, stripped)
# on the Qt that scripts/build-qt-windows.sh makes (built when missing), and
# packs them with the Qt and runtime DLLs and plugins they need: an NSIS
# installer and a portable zip of the same files. Prints the installer's
# path as its last line.
#   scripts/package-windows.sh  -> build-package-windows/zm4comm-<version>-win64-setup.exe
#                                  build-package-windows/zm4comm-<version>-win64.zip
#   ZM4_PACKAGE_WINDOWS_BUILD=dir scripts/package-windows.sh
# Install silently with: setup.exe /S (uninstall.exe /S removes it again).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh windows installer >&2
qt=$(scripts/build-qt-windows.sh | tail -n 1)
build=${ZM4_PACKAGE_WINDOWS_BUILD:-build-package-windows}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A build folder that exists (scripts/test-windows.sh's) keeps its tests.
options=(-DZM4_BUILD_TESTS=OFF -DZM4_BUILD_BENCH=OFF)
[[ -f $build/CMakeCache.txt ]] && options=()
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${options[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZM4_QT_WINDOWS="$qt" "${launcher[@]}" >/dev/null
cmake --build "$build" --target zm4comm zm4ctl -j"$(nproc)" >&2
version=$(sed -n 's/^project(zm4comm VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The folder as installed: the programs, Qt's Core, Gui and Widgets, the
# windows platform (and offscreen, for runs without a desktop), the style,
# the icon reader, and the compiler's runtime that Qt's DLLs load.
stage=$build/stage/zm4comm
rm -rf "$build/stage"
mkdir -p "$stage/platforms" "$stage/styles" "$stage/imageformats"
cp "$build/zm4comm.exe" "$build/cli/zm4ctl.exe" "$stage/"
cp "$qt"/bin/Qt6{Core,Gui,Widgets}.dll "$stage/"
cp "$qt"/plugins/platforms/q{windows,offscreen}.dll "$stage/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
cp "$qt/plugins/imageformats/qico.dll" "$stage/imageformats/"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)" "$stage/"
done
find "$stage" \( -name '*.exe' -o -name '*.dll' \) -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
cp LICENSE "$stage/LICENSE.txt"
cp data/copyright "$stage/copyright.txt"

# What the uninstaller removes: every staged file, then the folders, deepest first.
list=$build/stage/uninstall.nsh
(cd "$stage" && find . -type f | sort | sed 's#^\./##; s#/#\\#g; s#.*#  Delete "$INSTDIR\\&"#') >"$list"
(cd "$stage" && find . -mindepth 1 -type d | sort -r | sed 's#^\./##; s#/#\\#g; s#.*#  RMDir "$INSTDIR\\&"#') >>"$list"

setup=$build/zm4comm-$version-win64-setup.exe
size_kb=$(du -sk "$stage" | cut -f1)
makensis -V2 -DVERSION="$version" -DSTAGE="$(realpath "$stage")" -DOUTFILE="$(realpath "$build")/${setup##*/}" \
  -DICON="$root/data/zm4comm.ico" -DUNINSTALL_LIST="$(realpath "$list")" -DSIZE_KB="$size_kb" \
  cmake/windows-installer.nsi >&2
zip=zm4comm-$version-win64.zip
rm -f "$build/$zip"
(cd "$build/stage" && cmake -E tar cf "../$zip" --format=zip zm4comm)
echo "package-windows.sh: $(du -k "$setup" | cut -f1) KB installer, $size_kb KB installed, zip $(du -k "$build/$zip" | cut -f1) KB" >&2
realpath "$setup"
