#!/usr/bin/env bash
# Builds everything and runs every test: natively (x86-64) under
# AddressSanitizer and UndefinedBehaviorSanitizer and again as 32-bit x86,
# each benchmark once (Release), and each fuzzer for a short, fixed time.
#
# The four builds are independent, so they run side by side, each in a line
# of stages of its own with a share of the cores:
#   native  configure, build, ctest          (sanitizers, x86-64, the IA32 image and its QEMU boot)
#   m32     configure, build, ctest          (sanitizers, -m32)
#   release configure, build, benchmarks     (build/tools, the Release tree scripts/run.sh uses too)
#   fuzz    fuzz/run.sh: build and seeds
# and then every fuzzer runs side by side with the whole machine to itself.
# Each stage writes build/logs/<stage>.log; a failed stage shows the part of
# its log that matters and fails the run once every line has ended. The
# stage times close the output.
#   FW_SKIP_SETUP=1   skip the package installation
#   FW_FUZZ_SECONDS   seconds per fuzzer (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

[ "${FW_SKIP_SETUP:-0}" = 1 ] || scripts/setup.sh

logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.time "$logs"/*.failed
# Milliseconds since the epoch.
now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }
seconds_since() { local d=$(($(now_ms) - $1)); printf '%d.%d' $((d / 1000)) $((d % 1000 / 100)); }
started=$(now_ms)

# Jobs of each line, in fifteenths of the cores (at least one). Together
# they ask for half as much again as there are cores, so that the cores a
# line leaves when it ends (or while it links) go to the others.
share() { local n=$((jobs * $1 / 15)); echo $((n > 0 ? n : 1)); }
native_jobs=$(share 8)
m32_jobs=$(share 8)
release_jobs=$(share 3)
fuzz_jobs=$(share 4)
test_jobs=$(share 8)

# stage NAME COMMAND...: runs COMMAND with its output in build/logs/NAME.log
# and records how long it took.
stage() {
  local name=$1
  shift
  local t0 rc=0
  t0=$(now_ms)
  echo "== $name: $*"
  "$@" >"$logs/$name.log" 2>&1 || rc=$?
  local took
  took=$(seconds_since "$t0")
  echo "$took" >"$logs/$name.time"
  if [ "$rc" -ne 0 ]; then
    echo "$rc" >"$logs/$name.failed"
    printf -- '!! %s failed (exit code %d) after %s s; full log: %s\n' "$name" "$rc" "$took" "$logs/$name.log"
    case $name in
      test-*) grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$logs/$name.log" | tail -200 ;;
      *) tail -60 "$logs/$name.log" ;;
    esac
    return "$rc"
  fi
  printf -- '-- %s done in %s s\n' "$name" "$took"
  case $name in
    test-*) grep -E 'tests passed|tests failed' "$logs/$name.log" | sed "s/^/   $name: /" ;;
  esac
}

sanitized_line() {  # name, extra cmake arguments...
  local name=$1 dir=build/$1
  shift
  stage "configure-$name" cmake -S . -B "$dir" -G Ninja -DFW_SANITIZE=ON "$@" &&
    stage "build-$name" cmake --build "$dir" -j "$(eval echo "\$${name}_jobs")" &&
    stage "test-$name" ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900
}

run_benchmarks() {
  local b
  for b in build/tools/bench_*; do
    [ -x "$b" ] || continue
    echo "-- $b"
    (cd build/tools && "$root/$b" --benchmark_min_time=0.001 >/dev/null)
  done
}

release_line() {
  stage configure-release cmake -S . -B build/tools -G Ninja -DFW_SANITIZE=OFF -DFW_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release &&
    stage build-release cmake --build build/tools -j "$release_jobs" --target benchmarks fwcfg &&
    stage benchmarks run_benchmarks
}

fuzz_line() {
  FW_FUZZ_STEPS=build FW_FUZZ_JOBS=$fuzz_jobs stage fuzz-build fuzz/run.sh
}

pids=()
sanitized_line native & pids+=($!)
sanitized_line m32 -DFW_M32=ON & pids+=($!)
release_line & pids+=($!)
fuzz_line & pids+=($!)
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
if [ ! -e "$logs/fuzz-build.failed" ]; then
  FW_FUZZ_STEPS=run stage fuzz-run fuzz/run.sh "${FW_FUZZ_SECONDS:-20}" || status=1
  grep -E '^(--|!!)' "$logs/fuzz-run.log" | sed 's/^/   /' || true
fi
[ -z "$(ls "$logs"/*.failed 2>/dev/null)" ] || status=1

total=$(seconds_since "$started")
echo
echo "stage times (the four lines run side by side; $jobs cores):"
for t in "$logs"/*.time; do
  printf '  %-20s %6s s\n' "$(basename "$t" .time)" "$(cat "$t")"
done | sort -k2 -n -r
printf '  %-20s %6s s\n' "whole run" "$total"
if [ "$status" -ne 0 ]; then
  echo "FAILED:$(for f in "$logs"/*.failed; do printf ' %s' "$(basename "$f" .failed)"; done)"
  exit 1
fi
echo "all test stages passed"
