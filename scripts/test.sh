#!/usr/bin/env bash
# Builds Vellumar and runs the whole test suite; then the sanitized build, its test suite and a
# bounded run of each fuzz target (scripts/sanitize.sh); the page and the core in WebAssembly
# (scripts/test-web.sh); the Windows programs cross-built and tested under wine
# (scripts/test-windows.sh); and last, the release built twice and compared
# (scripts/release-check.sh). A part that fails does not stop the ones after it, so that one run
# shows every failure; the script exits non-zero when any of them failed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"

failed=()
part() {
  local name=$1 start=$SECONDS
  shift
  echo "==== $name"
  if "$@"; then
    echo "==== $name: passed in $((SECONDS - start)) s"
  else
    echo "==== $name: FAILED after $((SECONDS - start)) s"
    failed+=("$name")
  fi
}
# A test without a deadline of its own gets this one, so that none can hang the run.
part "Linux suite" env -C "$build" QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 600 -j"$(nproc)"
part "Sanitizers and fuzzing" bash "$root/scripts/sanitize.sh"
part "Web" bash "$root/scripts/test-web.sh"
part "Windows" bash "$root/scripts/test-windows.sh"
part "Release built twice" bash "$root/scripts/release-check.sh"

if ((${#failed[@]})); then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: every part passed"
