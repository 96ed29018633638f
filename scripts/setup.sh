#!/usr/bin/env bash
# Installs what Vellumar needs to build, test and run on Debian 12, only where it is missing,
# then configures it in build/ and builds the targets named in the array `targets` (all of them
# when it is unset). Sourced by run.sh and test.sh.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev libtinyobjloader-dev
  libtinygltf-dev nlohmann-json3-dev
  clang clang-format libclang-rt-14-dev git
  time
  desktop-file-utils libxml2-utils shared-mime-info man-db dpkg-dev file
)

# The glTF validator runs on node; Debian's nodejs and npm unless a node is there already.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The Khronos glTF validator at the version its lockfile pins, for the suite.
validator="$root/tests/gltf"
pinned=$(cd "$validator" && node -p "require('./package.json').dependencies['gltf-validator']")
installed=$(cd "$validator" && node -p "require('./node_modules/gltf-validator/package.json').version" 2>/dev/null) ||
  installed=
if [ "$installed" != "$pinned" ]; then
  (cd "$validator" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
build="${VELLUMAR_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ -n "${targets+set}" ]; then
  cmake --build "$build" --target "${targets[@]}"
else
  cmake --build "$build"
fi
