#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan + UBSan) and runs each for a
# fixed time with seed corpora made from the reference vectors.
#   fuzz/run.sh [SECONDS]   (default 30 per target)
# Environment: FUZZ_BUILD_DIR (default build-fuzz beside this folder's repo),
# FW_VECTORS (default ../shared/vectors/compress next to the repo).
set -euo pipefail
SECONDS_PER_TARGET=${1:-30}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
VECTORS=${FW_VECTORS:-$ROOT/../shared/vectors/compress}
CXX=${CXX_FUZZ:-clang++-14}
command -v "$CXX" >/dev/null || CXX=clang++
mkdir -p "$OUT"

FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$ROOT" -I"$ROOT/include")
CODEC=("$ROOT"/codec/*.cpp)
LZMA=("$ROOT/host/codecs/LzmaCodec.cpp")

echo "== building fuzz targets in $OUT"
"$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$ROOT/fuzz/EfiDecompressFuzz.cpp" "${CODEC[@]}" -o "$OUT/efi_decompress_fuzz"
"$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$ROOT/fuzz/EfiRoundTripFuzz.cpp" "${CODEC[@]}" -o "$OUT/efi_roundtrip_fuzz"
"$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$ROOT/fuzz/LzmaFuzz.cpp" "${LZMA[@]}" -llzma -o "$OUT/lzma_fuzz"
"$CXX" "${FLAGS[@]}" "$ROOT/fuzz/MakeSeeds.cpp" "${CODEC[@]}" "${LZMA[@]}" -llzma -o "$OUT/make_seeds"

SEEDS="$OUT/seeds"
rm -rf "$SEEDS"
"$OUT/make_seeds" "$VECTORS" "$SEEDS"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
run() {
  local name=$1 seeds=$2 max_len=$3
  local corpus="$OUT/corpus_$name"
  mkdir -p "$corpus"
  echo "== $name: ${SECONDS_PER_TARGET}s"
  if ! "$OUT/$name" -max_total_time="$SECONDS_PER_TARGET" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$OUT/$name-" "$corpus" "$seeds" >"$OUT/$name.log" 2>&1; then
    echo "!! $name found a failure; see $OUT/$name.log and $OUT/$name-*"
    tail -40 "$OUT/$name.log"
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$OUT/$name.log" || true
}
run efi_decompress_fuzz "$SEEDS/efi" 8192
run efi_roundtrip_fuzz "$SEEDS/roundtrip" 65536
run lzma_fuzz "$SEEDS/lzma" 8192
exit $status
