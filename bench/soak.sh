#!/usr/bin/env bash
# A soak of the window's reception loop against the simulator streaming back
# to back at 1843200 bit/s. Run by hand, not by the tests:
#
#   bench/soak.sh [SECONDS] [REPORT_EVERY]      (default 3600 s, a line every 600 s)
#
# Every REPORT_EVERY seconds: readings counted / frames sent so far, rate
# switches, the longest pass, resident memory; at the end the full figures
# of bench_stream, with exact counts (the stream is paused and drained).
# The output also goes to build-bench/soak-<date>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
every=${2:-600}
scripts/deps.sh bench >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM4_BUILD_TESTS=ON >/dev/null
cmake --build build-bench -j2 --target bench_stream zm4sim >/dev/null
log=build-bench/soak-$(date +%Y%m%d-%H%M%S).log
echo "soak: ${seconds} s, a line every ${every} s; log: ${log}"
build-bench/bench/bench_stream --seconds "$seconds" --report-every "$every" 2>&1 | tee "$log"
