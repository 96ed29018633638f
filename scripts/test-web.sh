#!/usr/bin/env bash
# The web build's tests: the core's conversion tests in WebAssembly under node, the module under
# node against the native converter, the page in headless Chromium against it, and three.js
# reading the converter's .gltf pairs as it reads its GLBs. Builds what it needs with
# scripts/web.sh and the native converter in build/ (scripts/setup.sh's folder).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
web_purpose="test" bash "$root/scripts/web.sh" --build-only
web_build="${VELLUMAR_WEB_BUILD_DIR:-$root/build-web}"
native="${VELLUMAR_BUILD_DIR:-$root/build}"
cmake --build "$native" --target vellumar-convert gltf_cases

echo "== The core's tests in WebAssembly"
(cd "$web_build" && ctest --output-on-failure -j"$(nproc)")

echo "== The module and the page against the converter"
export VELLUMAR_CONVERT="$native/cli/vellumar-convert" GLTF_CASES="$native/tests/gltf_cases"
export SAMPLE_TAG="$root/samples/sample.scenario_structure_bsp" WEB_DIR="$web_build/web"
# Each test has ten minutes, so that one that hangs fails with its name instead of holding CI.
node --test "$root/web/tests/module.test.mjs" "$root/web/tests/limits.test.mjs" \
  "$root/web/tests/page.test.mjs" "$root/web/tests/gltf_three.test.mjs"
