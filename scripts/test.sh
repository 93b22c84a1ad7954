#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through ctest on Qt's
# offscreen platform; then every libFuzzer target for 20 s (scripts/fuzz.sh;
# ZM4_TEST_FUZZ=0 skips that); then builds the Debian package from a clean clone and
# checks it (tests/package/test_package.sh; ZM4_TEST_PACKAGE=0 skips that);
# then the Windows build under wine (scripts/test-windows.sh: Qt for Windows
# built into a cache outside the clone when missing, the core, zm4ctl, the
# window and the installer).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test bench
build=${ZM4_TEST_BUILD:-build-asan}
# ccache, where it is installed, keeps a second run short.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache) && export CCACHE_BASEDIR=$PWD
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZM4_SANITIZE=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 300)

# The port's reader thread and the reception loop on it share data between
# threads: their tests once more under ThreadSanitizer, in a small build of
# only those tests (the simulator is the one built above). The 2 s hold-up at
# the line's limit runs in the suite above only: under ThreadSanitizer the
# scan is several times slower than the line (the gap in the stream needs
# only a tenth of a second's readings after it).
tsan=${ZM4_TEST_TSAN_BUILD:-$build-tsan}
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZM4_SANITIZE_THREAD=ON -DZM4_BUILD_BENCH=OFF "${launcher[@]}" \
    -DZM4_TEST_SIM="$(cd "$build" && pwd)/sim/zm4sim" >/dev/null
cmake --build "$tsan" -j"$(nproc)" --target test_reader test_reception_reader
(cd "$tsan" && TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --output-on-failure --timeout 300 -R '^(Arrivals|ReaderPtyTest)\.|^ReaderLoopTest\.(AHangUp|Closing|ReadingsAfterAGap)')
# The recorder's writer thread under ThreadSanitizer too, in the same build.
cmake --build "$tsan" -j"$(nproc)" --target test_recorder
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} "$tsan/tests/test_recorder"

# Every fuzz target for a short while (clang); any finding fails the run.
[[ "${ZM4_TEST_FUZZ:-1}" == 0 ]] || scripts/fuzz.sh "${ZM4_TEST_FUZZ_SECONDS:-20}"

[[ "${ZM4_TEST_PACKAGE:-1}" == 0 ]] || tests/package/test_package.sh

# The core, zm4ctl, the window and the installer built for Windows with
# mingw-w64 and tested under wine against the simulator (ZM4_TEST_WINDOWS=0
# skips that).
[[ "${ZM4_TEST_WINDOWS:-1}" == 0 ]] || ZM4_LINUX_BUILD="$build" scripts/test-windows.sh
