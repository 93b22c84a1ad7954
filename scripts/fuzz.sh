#!/usr/bin/env bash
# Build the libFuzzer targets with clang (address and undefined sanitizers)
# and run each for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Seconds default to 60 (or $FUZZ_SECONDS); targets default to all. The build
# directory is $FUZZ_BUILD_DIR (default build-fuzz); each target starts from
# the seeds in fuzz/seeds/<target>/, keeps what it learns in
# <build>/corpus/<target> across runs and writes a crashing input to
# <build>/artifacts/<target>/. Exits non-zero when any target found a fault.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
shift || true
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
all=(fuzz_scan fuzz_exchange fuzz_rates fuzz_recording fuzz_sim fuzz_options fuzz_pipeline fuzz_broker_url fuzz_topic)
if [ "$#" -gt 0 ]; then targets=("$@"); else targets=("${all[@]}"); fi

"$root/scripts/deps.sh" fuzz
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ -DZM4_FUZZ=ON -DZM4_BUILD_TESTS=OFF -DZM4_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j2

failed=()
for t in "${targets[@]}"; do
  echo "== $t: ${seconds} s"
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  # New inputs go to the first folder; the seeds are only read.
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -max_len=8192 \
      -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "$root/fuzz/seeds/$t" 2>"$build/$t.log"; then
    failed+=("$t")
    tail -n 40 "$build/$t.log"
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added)' "$build/$t.log" || true
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "faults found by: ${failed[*]} (inputs in $build/artifacts/)"
  exit 1
fi
echo "no faults found"
