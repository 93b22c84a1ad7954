#!/usr/bin/env bash
# Build the libFuzzer targets with clang (address and undefined sanitizers)
# and run each for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Seconds default to 60 (or $FUZZ_SECONDS); targets default to all. The build
# directory is $FUZZ_BUILD_DIR (default build-fuzz); each target keeps its
# corpus in <build>/corpus/<target> across runs and writes a crashing input to
# <build>/artifacts/<target>/. Exits non-zero when any target found a fault.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
shift || true
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
if [ "$#" -gt 0 ]; then targets=("$@"); else targets=(fuzz_scan fuzz_exchange fuzz_rates); fi

"$root/scripts/deps.sh" fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DZM4_FUZZ=ON -DZM4_BUILD_TESTS=OFF -DZM4_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j2

# A few valid inputs to start from.
seed() {  # seed <target> <name> <printf format>
  local dir=$build/corpus/$1
  mkdir -p "$dir"
  [ -e "$dir/seed-$2" ] || printf "$3" >"$dir/seed-$2"
}
seed fuzz_scan frames '\x11\x02\x12\x34\x56\x03\x73\x02\x02\x00\x02\x03\x03\x02\x4d'
seed fuzz_exchange reply '\x03\x01\x00\x00\x00\x00\x00\x02\x30\x00\x00\x03\x33\x99'
seed fuzz_exchange late '\x01\x07\xf0\xff\xff\xff\x01\x02\x30\x00\x00\x03'
seed fuzz_rates list '921.6k'
seed fuzz_rates exponent ' -1.5e3K'

failed=()
for t in "${targets[@]}"; do
  echo "== $t: ${seconds} s"
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" 2>"$build/$t.log"; then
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
