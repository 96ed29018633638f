#!/usr/bin/env bash
# Builds Vellumar's page into build-web/web/ and serves it on http://127.0.0.1:8000/ until Ctrl+C;
# with --build-only it builds and exits. Installs what it needs where missing: Debian's
# Emscripten, cmake, ninja and node, and three.js as web/package-lock.json pins it. The folder is
# also packed as build-web/vellumar-web-VERSION.zip for any static host.
# With web_purpose=test in the environment (scripts/test-web.sh) it also builds GoogleTest for
# WebAssembly and the core's tests, and installs Chromium and puppeteer-core for the page's test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
purpose=${web_purpose:-run}
build_only=false
case "${1:-}" in
  --build-only) build_only=true ;;
  "") ;;
  *)
    echo "usage: bash scripts/web.sh [--build-only]" >&2
    exit 2
    ;;
esac

packages=(emscripten cmake ninja-build python3)
[ "$purpose" = test ] && packages+=(googletest chromium)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
source "$root/scripts/packages.sh"
install_missing "${packages[@]}"
# emcc finds Debian's acorn through NODE_PATH when the node on PATH is not Debian's own.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"

# The npm packages as the lock file pins them; the page needs only three.js, its test
# puppeteer-core too. Installed again when the lock file changes, or when the test needs what a
# plain build left out; a build takes what the test installed.
modules="$root/web/node_modules"
installed() { cmp -s "$root/web/package-lock.json" "$modules/.vellumar-$1" 2>/dev/null; }
if ! installed test && { [ "$purpose" = test ] || ! installed run; }; then
  omit=(--omit=dev)
  [ "$purpose" = test ] && omit=()
  (cd "$root/web" && npm ci "${omit[@]}" --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$root/web/package-lock.json" "$modules/.vellumar-$purpose"
fi

web_build="${VELLUMAR_WEB_BUILD_DIR:-$root/build-web}"
tests=(-DVELLUMAR_BUILD_TESTS=OFF)
if [ "$purpose" = test ]; then
  gtest="$web_build/googletest-install"
  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "== GoogleTest for WebAssembly from /usr/src/googletest"
    emcmake cmake -S /usr/src/googletest -B "$web_build/googletest" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON \
      -DCMAKE_CXX_FLAGS=-fwasm-exceptions -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
    cmake --build "$web_build/googletest" >/dev/null
    cmake --install "$web_build/googletest" >/dev/null
  fi
  # A test build fails on any warning, as the native and Windows ones do.
  tests=(-DVELLUMAR_BUILD_TESTS=ON -DGTest_DIR="$gtest/lib/cmake/GTest" -DVELLUMAR_WERROR=ON)
fi
# Emscripten names node with a flag that node 20 refuses; the tests run under plain node, which
# must not fetch the .wasm as a URL.
emcmake cmake -S "$root" -B "$web_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$(command -v node);--no-experimental-fetch" "${tests[@]}" >/dev/null
cmake --build "$web_build"
(cd "$web_build" && cpack -G ZIP >/dev/null)
echo "The page is in $web_build/web/, packed as $(ls "$web_build"/vellumar-web-*.zip)"
$build_only && exit 0

# Python's own server, told the types a module script and WebAssembly need.
cd "$web_build/web"
echo "Vellumar in the browser: http://127.0.0.1:8000/ (Ctrl+C stops it)"
exec python3 - <<'PY'
import functools
import http.server

handler = http.server.SimpleHTTPRequestHandler
handler.extensions_map.update({".mjs": "text/javascript", ".js": "text/javascript", ".wasm": "application/wasm"})
http.server.test(HandlerClass=functools.partial(handler, directory="."), port=8000, bind="127.0.0.1")
PY
