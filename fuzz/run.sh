#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, through CMake with
# FW_FUZZ=ON) and runs each for a fixed time with seed corpora made at run
# time from real material (reference vectors, the OVMF images installed on
# this machine, volumes built with the host builders). The targets run side
# by side, one per core.
#   fuzz/run.sh [SECONDS] [TARGET...]   (default FW_FUZZ_SECONDS or 20 per target, every target)
# A longer run is the same command with more seconds, e.g. `fuzz/run.sh 600`.
# A crash, leak, timeout or sanitizer report fails the run; the input is left
# as $FUZZ_BUILD_DIR/<target>-crash-* (keep it in fuzz/regressions/<target>/).
# Environment: FUZZ_BUILD_DIR (default build-fuzz beside this folder's repo),
# FW_VECTORS (default tests/vectors/compress of the repo), FW_FUZZ_JOBS
# (build jobs, default one per core), FW_FUZZ_PARALLEL (targets at once,
# default one per core), FW_FUZZ_STEPS (build: build and make the seeds
# only; run: fuzz with what the build step left; default both).
set -euo pipefail
SECONDS_PER_TARGET=${1:-${FW_FUZZ_SECONDS:-20}}
shift || true
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
VECTORS=${FW_VECTORS:-$ROOT/tests/vectors/compress}
CC_FUZZ=${CC_FUZZ:-clang-14}
CXX_FUZZ=${CXX_FUZZ:-clang++-14}
command -v "$CXX_FUZZ" >/dev/null || { CC_FUZZ=clang; CXX_FUZZ=clang++; }
mkdir -p "$OUT"

STEPS=${FW_FUZZ_STEPS:-both}
SEEDS="$OUT/seeds"
if [ "$STEPS" != run ]; then
  echo "== building fuzz targets in $OUT" >&2
  cmake -S "$ROOT" -B "$OUT/cmake" -G Ninja -DCMAKE_C_COMPILER="$CC_FUZZ" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_FUZZ=ON -DFW_SANITIZE=ON >"$OUT/configure.log" 2>&1 ||
    { cat "$OUT/configure.log"; exit 1; }
  cmake --build "$OUT/cmake" -j "${FW_FUZZ_JOBS:-$(nproc)}" >"$OUT/build.log" 2>&1 || { tail -60 "$OUT/build.log"; exit 1; }

  rm -rf "$SEEDS"
  "$OUT/cmake/fuzz_make_seeds" "$VECTORS" "$SEEDS"
fi
[ "$STEPS" != build ] || exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets run side by side, at most FW_FUZZ_PARALLEL at once (default:
# one per core), each for the same time; each writes its own log.
PARALLEL=${FW_FUZZ_PARALLEL:-$(nproc)}
SELECTED=("$@")
NAMES=()
STARTED="$OUT/.fuzz-started"
touch "$STARTED"
fuzz_one() {  # name program max_len: one target's run; its exit status goes to $OUT/<name>.status
  local name=$1 program=$2 max_len=$3 rc=0
  local corpus="$OUT/corpus_$name"
  mkdir -p "$corpus" "$SEEDS/$name"
  local kept=()
  [ -d "$ROOT/fuzz/regressions/$name" ] && kept=("$ROOT/fuzz/regressions/$name")
  "$OUT/cmake/$program" -max_total_time="$SECONDS_PER_TARGET" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$OUT/$name-" "$corpus" "$SEEDS/$name" "${kept[@]}" >"$OUT/$name.log" 2>&1 ||
    rc=$?
  echo "$rc" >"$OUT/$name.status"
}
run() {
  local name=$1
  if [ ${#SELECTED[@]} -gt 0 ] && [[ ! " ${SELECTED[*]} " =~ " $name " ]]; then return; fi
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n || true; done
  rm -f "$OUT/$name.status"
  fuzz_one "$@" &
  NAMES+=("$name")
}
# One line per target: name (as in fuzz/regressions/), program, largest input.
echo "== fuzzing every target for ${SECONDS_PER_TARGET}s, up to $PARALLEL side by side" >&2
run efi_decompress   fuzz_EfiDecompressFuzz   8192
run efi_roundtrip    fuzz_EfiRoundTripFuzz    65536
run lzma             fuzz_LzmaFuzz            8192
run fv_image         fuzz_FvImageFuzz         1048576
run ffs_sections     fuzz_FfsSectionFuzz      262144
run guid_list        fuzz_GuidListFuzz        131072
run hob_walk         fuzz_HobWalkFuzz         4096
run badge_image      fuzz_BadgeImageFuzz     262144
run feature_manifest fuzz_FeatureManifestFuzz 16384
run config_file      fuzz_ConfigFileFuzz      16384
run var_patch        fuzz_VarPatchFuzz        4096
run region_board     fuzz_RegionBoardFuzz     1048576
run badge_protocol   fuzz_BadgeProtocolFuzz   262144
run string_packs     fuzz_StringPacksFuzz     16384
run tool_image       fuzz_ToolImageFuzz       262144
run board_journal    fuzz_BoardJournalFuzz    4096

# Every target's verdict, in the order above.
wait
status=0
for name in "${NAMES[@]}"; do
  if [ "$(cat "$OUT/$name.status" 2>/dev/null)" = 0 ]; then
    echo "-- $name: $(grep -E "^Done [0-9]+ runs" "$OUT/$name.log" | tail -1 || true)," \
      "$(grep -E "^stat::peak_rss_mb" "$OUT/$name.log" | awk '{print "peak RSS", $2, "MB"}' || true)"
  else
    echo "!! $name found a failure; see $OUT/$name.log"
    find "$OUT" -maxdepth 1 -name "$name-*" -newer "$STARTED" ! -name "*.log" ! -name "*.status" \
      -printf "!! input: %p (keep it in fuzz/regressions/$name/)\n"
    tail -40 "$OUT/$name.log"
    status=1
  fi
done
[ ${#NAMES[@]} -gt 0 ] || { echo "no fuzz target named ${SELECTED[*]}" >&2; exit 2; }
exit $status
