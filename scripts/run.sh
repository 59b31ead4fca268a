#!/usr/bin/env bash
# The main job: builds the integrator tool fwcfg (Release, no sanitizers).
#
#   scripts/run.sh            a short customisation session on the sample
#                             board in a new folder: each command as a user
#                             types it, then its output; the folder stays,
#                             with the board, report and capsule in it
#   scripts/run.sh --session DIR
#                             the same session in DIR (created; must be empty)
#   scripts/run.sh VERB ...   runs fwcfg itself in the caller's folder, so
#                             that relative paths mean what the caller means
# The session ends with where the tool is and how to install it on PATH.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
[ "${FW_SKIP_SETUP:-0}" = 1 ] || "$repo/scripts/setup.sh" >&2
# The same Release tree as the benchmarks of scripts/test.sh, which share its objects.
cmake -S "$repo" -B "$repo/build/tools" -G Ninja -DFW_SANITIZE=OFF -DFW_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
# The build on one line: ninja's progress, the log kept for a failure.
build_log="$repo/build/tools/build.log"
cmake --build "$repo/build/tools" -j 4 --target fwcfg >"$build_log" 2>&1 </dev/null &
build_pid=$!
if [ ! -t 2 ]; then
  echo "building fwcfg" >&2
else
  while kill -0 "$build_pid" 2>/dev/null; do
    step_line="$(grep -o '^\[[0-9]*/[0-9]*\]' "$build_log" 2>/dev/null | tail -n 1 || true)"
    printf '\rbuilding fwcfg %s' "$step_line" >&2
    sleep 0.3
  done
fi
if ! wait "$build_pid"; then
  printf '\rbuilding fwcfg: failed; the build log (%s) ends:\n' "$build_log" >&2
  tail -n 40 "$build_log" >&2
  exit 1
fi
[ -t 2 ] && printf '\r\033[K' >&2
fwcfg_bin="$repo/build/tools/fwcfg"
if [ $# -gt 0 ] && [ "$1" != "--session" ]; then exec "$fwcfg_bin" "$@"; fi

if [ $# -gt 0 ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/run.sh [--session DIR | VERB ...]" >&2; exit 2; }
  session="$2"
  mkdir -p "$session"
  [ -z "$(ls -A "$session")" ] || { echo "run.sh: $session is not empty; name an empty or new folder" >&2; exit 2; }
  session="$(cd "$session" && pwd)"
else
  session="$(mktemp -d "${TMPDIR:-/tmp}/fwcfg-session.XXXXXX")"
fi
cd "$session"
fwcfg() { "$fwcfg_bin" "$@"; }

# Prints the command as typed, runs it, and shows its exit code when it is
# not 0. Expect names the exit codes the step may end with ("0", "5", "0|4").
step() {
  local expect="$1" shown="$2"
  shift 2
  printf '\n$ %s\n' "$shown"
  local rc=0
  "$@" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || printf '(exit code %d)\n' "$rc"
  if [[ "|$expect|" != *"|$rc|"* ]]; then
    echo "run.sh: '$shown' ended with $rc, expected $expect" >&2
    exit 1
  fi
}

echo "fwcfg session on the sample board in $session"
step 0 "fwcfg init board" fwcfg init board
step 0 "fwcfg -b board info" fwcfg -b board info
step 0 "fwcfg -b board features" fwcfg -b board features
step 5 'fwcfg -b board disable "USB bus"' fwcfg -b board disable "USB bus"
step 0 'fwcfg -b board disable "USB storage"' fwcfg -b board disable "USB storage"
step 0 'fwcfg -b board badge export "Boot badge" logo.png' fwcfg -b board badge export "Boot badge" logo.png
step 0 'fwcfg -b board badge set "Vendor badge" logo.png' fwcfg -b board badge set "Vendor badge" logo.png
step 0 'fwcfg -b board badge "Vendor badge"' fwcfg -b board badge "Vendor badge"
step 0 "fwcfg -b board dmi set system-serial-number SN-2011-0413" fwcfg -b board dmi set system-serial-number SN-2011-0413
step 0 "fwcfg -b board dmi" fwcfg -b board dmi
step 0 "fwcfg -b board free-space" fwcfg -b board free-space
# Every region in the order that keeps the board bootable, each verified;
# then the main firmware alone, which takes along the backup recovery
# firmware lying inside it.
step 0 "fwcfg -b board flash" fwcfg -b board flash
step 0 'fwcfg -b board flash "main firmware"' fwcfg -b board flash "main firmware"
step 0 "fwcfg -b board capsule -o update.cap" fwcfg -b board capsule -o update.cap
step 0 "fwcfg check board/flash.bin" fwcfg check board/flash.bin
step 0 "fwcfg tree --depth 1 update.cap" fwcfg tree --depth 1 update.cap
step 0 "fwcfg -b board report --html report.html" fwcfg -b board report --html report.html
echo
echo "session done; the board, report.html and update.cap stay in $session"
echo "every verb has --help, and 'scripts/run.sh VERB ...' runs fwcfg in your folder"
echo "the tool is $fwcfg_bin; to type fwcfg anywhere, install it (stripped) and put it on PATH:"
echo "  cmake --install $repo/build/tools --prefix ~/.local && export PATH=~/.local/bin:\$PATH"
