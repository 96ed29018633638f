#!/usr/bin/env bash
# Installs what Vellumar needs on Debian 12, only where it is missing, then configures it in build/
# and builds the targets named in the array `targets` (all of them when it is unset).
# What it installs and builds follows `purpose` (or the first argument when run on its own):
#   run      the compiler, cmake and Qt: what building and running the two programs needs
#            (run.sh); the tests and benchmarks are left out of the build
#   package  the same and Debian's packaging tools, for `cpack -G DEB`
#   test     everything, the test toolchain too (test.sh; the default)
# Sourced by run.sh and test.sh.
set -euo pipefail

purpose=${purpose:-${1:-test}}
packages=(g++ cmake ninja-build pkg-config qt6-base-dev)
case $purpose in
  run) ;;
  package) packages+=(dpkg-dev file) ;;
  test)
    packages+=(
      libgtest-dev libgmock-dev libbenchmark-dev libtinyobjloader-dev
      libtinygltf-dev nlohmann-json3-dev
      clang clang-format libclang-rt-14-dev git shellcheck
      time blender python3-numpy debootstrap strace acl attr
      desktop-file-utils libxml2-utils shared-mime-info man-db dpkg-dev file
    )
    ;;
  *)
    echo "setup.sh: purpose '$purpose' is none of run, package, test" >&2
    exit 2
    ;;
esac

# The glTF validator of the tests runs on node; Debian's nodejs and npm unless a node is there
# already.
if [ "$purpose" = test ]; then
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/packages.sh"
install_missing "${packages[@]}"

# The Khronos glTF validator at the version its lockfile pins, for the suite.
if [ "$purpose" = test ]; then
  validator="$root/tests/gltf"
  pinned=$(cd "$validator" && node -p "require('./package.json').dependencies['gltf-validator']")
  installed=$(cd "$validator" && node -p "require('./node_modules/gltf-validator/package.json').version" 2>/dev/null) ||
    installed=
  if [ "$installed" != "$pinned" ]; then
    (cd "$validator" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi

build="${VELLUMAR_BUILD_DIR:-$root/build}"
# Passed every time, since run.sh and test.sh share the build folder. A test run fails on any
# warning, so that none creeps in; a user's build of a release is not stopped by a newer compiler.
tests=ON
[ "$purpose" = test ] || tests=OFF
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELLUMAR_BUILD_TESTS=$tests -DVELLUMAR_BUILD_BENCH=$tests -DVELLUMAR_WERROR=$tests >/dev/null
if [ -n "${targets+set}" ]; then
  cmake --build "$build" --target "${targets[@]}"
else
  cmake --build "$build"
fi
