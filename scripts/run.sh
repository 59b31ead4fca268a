#!/usr/bin/env bash
# The main job: builds the driver and the host tools, starts the driver on the
# sample home volume and prints what its configuration service reports.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${FW_SKIP_SETUP:-0}" = 1 ] || scripts/setup.sh
cmake -S . -B build/tools -G Ninja -DFW_SANITIZE=OFF -DFW_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/tools -j "$(nproc)" --target fwcfg >&2
exec build/tools/fwcfg "$@"
