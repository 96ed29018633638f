#!/usr/bin/env bash
# Builds Vellumar with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/, runs each
# fuzz target for a bounded time over its corpus (fuzz/run.sh), then runs the whole test suite
# on the sanitized build, and the export's tests, where the threads are, under ThreadSanitizer
# in build-tsan/. Exits non-zero on any failure or sanitizer report. Run by test.sh after
# the plain test run; needs the packages that setup.sh installs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VELLUMAR_ASAN_BUILD_DIR:-$root/build-asan}"

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELLUMAR_BUILD_BENCH=OFF -DVELLUMAR_WERROR=ON -DCMAKE_CXX_FLAGS="$sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build"

echo "== Fuzzing each target for 60 s"
bash "$root/fuzz/run.sh" 60

echo "== Test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cd "$build"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A test without a deadline of its own gets this one, so that none can hang the run.
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 600 -j"$(nproc)"

echo "== Export and platform tests under ThreadSanitizer"
tsan="${VELLUMAR_TSAN_BUILD_DIR:-$root/build-tsan}"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMAR_BUILD_APP=OFF \
  -DVELLUMAR_BUILD_BENCH=OFF -DVELLUMAR_WERROR=ON -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$tsan" --target export_test gltfexport_test platform_test
for t in export_test gltfexport_test platform_test; do
  TSAN_OPTIONS="halt_on_error=1" timeout 600 "$tsan/tests/$t"
done
