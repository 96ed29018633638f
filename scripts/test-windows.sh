#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 in build-windows/ and runs the Windows checks
# there through ctest, under wine: the test programs, and the checks of tests/windows.cmake (the
# converter against the Linux build, byte for byte; the programs' resources; the release archive
# and the installer's tables; the window driven by the keyboard under Xvfb; the installer
# installed, used through the file type it registers, and removed). One failing check does not
# stop the others. `ctest --test-dir build-windows -N` lists them, `-R NAME` runs one.
# Run by test.sh after the Linux suite (which leaves the Linux build in build/); installs what it
# needs from Debian where it is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
linux_build="${VELLUMAR_BUILD_DIR:-$root/build}"
win_build="${VELLUMAR_WINDOWS_BUILD_DIR:-$root/build-windows}"
source "$root/scripts/packages.sh"

install_missing cmake ninja-build g++ g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest \
  wine64 imagemagick icoutils libxml2-utils xvfb xdotool wixl msitools

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
gtest="$win_build/googletest-install"
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== GoogleTest for mingw-w64 from /usr/src/googletest"
  cmake -S /usr/src/googletest -B "$win_build/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest" \
    >/dev/null
  cmake --build "$win_build/googletest" >/dev/null
  cmake --install "$win_build/googletest" >/dev/null
fi

echo "== Cross-building in $win_build"
cmake -S "$root" -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest/lib/cmake/GTest" -DVELLUMAR_WERROR=ON \
  -DVELLUMAR_LINUX_BUILD="$linux_build" >/dev/null
cmake --build "$win_build"
# The Linux converter and benchmark tag writer are the yardstick.
cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMAR_BUILD_BENCH=ON \
  -DVELLUMAR_WERROR=ON >/dev/null
cmake --build "$linux_build" --target vellumar-convert gen_bigtag

echo "== The Windows checks under wine"
# The window checks, one at a time, mostly wait for wine's windows: one job more than there are
# processors keeps them all busy. Wine under a heavy load now and then ends a program with nothing
# said (seen a few times in many runs, never twice in a row), so a check gets a second try; one
# that fails twice fails the run.
ctest --test-dir "$win_build" --output-on-failure --repeat until-pass:2 \
  -j"${CTEST_PARALLEL_LEVEL:-$(($(nproc) + 1))}"
