#!/usr/bin/env bash
# Builds Vellumar and runs the whole test suite; then the sanitized build, its test suite and a
# bounded run of each fuzz target (scripts/sanitize.sh); the page and the core in WebAssembly
# (scripts/test-web.sh); last, the Windows programs cross-built and tested under wine
# (scripts/test-windows.sh). Exits non-zero when any of them fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)"
bash "$root/scripts/sanitize.sh"
bash "$root/scripts/test-web.sh"
bash "$root/scripts/test-windows.sh"
bash "$root/scripts/release-check.sh"
