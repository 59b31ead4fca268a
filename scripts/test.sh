#!/usr/bin/env bash
# Builds everything and runs every test: natively (x86-64) under
# AddressSanitizer and UndefinedBehaviorSanitizer, again as 32-bit x86, then
# runs each benchmark once and each fuzzer for a short, fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

[ "${FW_SKIP_SETUP:-0}" = 1 ] || scripts/setup.sh

run_suite() {  # name, extra cmake arguments...
  local dir=build/$1
  shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
}

run_suite native -DFW_SANITIZE=ON
run_suite m32 -DFW_SANITIZE=ON -DFW_M32=ON

echo "== benchmarks (each run once)"
cmake -S . -B build/bench -G Ninja -DFW_SANITIZE=OFF -DFW_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j "$jobs"
for b in build/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "-- $b"
  (cd build/bench && "$root/$b" --benchmark_min_time=0.001 >/dev/null)
done

if [ -x fuzz/run.sh ]; then
  echo "== fuzzers"
  fuzz/run.sh "${FW_FUZZ_SECONDS:-20}"
fi
echo "all test stages passed"
