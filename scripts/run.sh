#!/usr/bin/env bash
# The main job: builds the integrator tool fwcfg (Release, no sanitizers) and
# runs it with the given arguments in the caller's folder, so that relative
# paths mean what the caller means.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
[ "${FW_SKIP_SETUP:-0}" = 1 ] || "$repo/scripts/setup.sh" >&2
cmake -S "$repo" -B "$repo/build/tools" -G Ninja -DFW_SANITIZE=OFF -DFW_TESTS=OFF -DFW_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$repo/build/tools" -j 4 --target fwcfg >&2
exec "$repo/build/tools/fwcfg" "$@"
