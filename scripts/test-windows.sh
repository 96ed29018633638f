#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 in build-windows/ and tests them under wine:
# the test suite through ctest, then the converter against the Linux build, byte for byte.
# Run by test.sh after the Linux suite (which leaves the Linux build in build/); installs what it
# needs from Debian where it is missing. Each part is a function called at the end, so that
# further parts (the window's) can be appended.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
linux_build="${VELLUMAR_BUILD_DIR:-$root/build}"
win_build="${VELLUMAR_WINDOWS_BUILD_DIR:-$root/build-windows}"

# The packages a part needs are added here before windows_setup runs.
windows_packages=(
  cmake ninja-build g++ g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine64
  imagemagick
)

windows_setup() {
  local missing=() p
  for p in "${windows_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
  fi

  # A wine prefix of our own, made once, so that no test waits for its first start.
  export WINEPREFIX="${WINEPREFIX:-$win_build/wine}"
  export WINEDEBUG=-all
  wine=/usr/lib/wine/wine64
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1
  fi

  local toolchain="$root/cmake/mingw-w64-x86_64.cmake"
  local gtest="$win_build/googletest-install"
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
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest/lib/cmake/GTest" >/dev/null
  cmake --build "$win_build"
  # The Linux converter and benchmark tag writer are the yardstick.
  cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$linux_build" --target vellumar-convert gen_bigtag
}

# ---- The converter.

converter_suite() {
  echo "== Test suite under wine"
  (cd "$win_build" && ctest --output-on-failure -j"$(nproc)")

  echo "== The icon holds the window's PNG pictures"
  local i=0 s
  for s in 16 32 48 64; do
    [ "$(compare -metric AE "$root/app/resources/vellumar.ico[$i]" \
      "$root/app/resources/icon-$s.png" null: 2>&1)" = 0 ] ||
      { echo "app/resources/vellumar.ico differs from icon-$s.png: run make-images.sh" >&2; return 1; }
    i=$((i + 1))
  done

  echo "== The .exe needs only DLLs that ship with Windows"
  local dlls
  dlls=$(x86_64-w64-mingw32-objdump -p "$win_build/cli/vellumar-convert.exe" |
    sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
  echo "   $dlls"
  [ "$dlls" = "kernel32.dll msvcrt.dll shell32.dll " ] ||
    { echo "unexpected imports: $dlls" >&2; return 1; }
}

# Converts every tag of a folder with both programs, each in a copy of its own, from inside the
# folder so that the messages name the same paths, and fails on the first difference: an OBJ's
# bytes, a message, the exit status, or a file written by one and not the other.
same_as_linux() {
  local tags=$1 name=$2
  shift 2
  local work="$win_build/compare/$name"
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "$tags" "$work/linux"
  cp -r "$tags" "$work/windows"
  local linux_status=0 windows_status=0
  (cd "$work/linux" && "$linux_build/cli/vellumar-convert" "$@" *) \
    >"$work/linux.out" 2>"$work/linux.err" || linux_status=$?
  (cd "$work/windows" && "$wine" "$win_build/cli/vellumar-convert.exe" "$@" *) \
    >"$work/windows.out" 2>"$work/windows.err" || windows_status=$?
  if [ "$linux_status" != "$windows_status" ] || ! cmp "$work/linux.out" "$work/windows.out" ||
    ! diff "$work/linux.err" "$work/windows.err" || ! diff -r "$work/linux" "$work/windows"; then
    echo "$name ($*): the Windows converter differs from the Linux one (status $windows_status, Linux $linux_status)" >&2
    return 1
  fi
  echo "   $name $*: same bytes, messages and status ($linux_status)"
  rm -rf "$work"
}

converter_bytes() {
  echo "== The .exe writes the Linux converter's bytes"
  local tags="$win_build/compare-tags"
  rm -rf "$tags"
  mkdir -p "$tags/sample" "$tags/big" "$tags/damaged"
  cp "$root/samples/sample.scenario_structure_bsp" "$tags/sample/"
  "$linux_build/bench/gen_bigtag" "$tags/big/big.scenario_structure_bsp" >/dev/null

  # The sample cut short at many lengths and with each byte of its first 2 KB, where the fields
  # that place the rest are, set to all ones: each converts or fails the same way on both.
  local sample="$tags/sample/sample.scenario_structure_bsp" size at
  size=$(stat -c %s "$sample")
  for ((at = 0; at < size; at += 397)); do head -c "$at" "$sample" >"$tags/damaged/cut-$at"; done
  for ((at = 0; at < 2048; at += 1)); do
    cp "$sample" "$tags/damaged/ff-$at"
    printf '\377' | dd of="$tags/damaged/ff-$at" bs=1 seek="$at" conv=notrunc status=none
  done

  local options
  for options in "" "--no-normals" "--no-texcoords" "--no-normals --no-texcoords"; do
    # shellcheck disable=SC2086
    {
      same_as_linux "$tags/sample" sample $options
      same_as_linux "$tags/big" big $options
      same_as_linux "$tags/damaged" damaged $options
    }
  done
  same_as_linux "$tags/sample" sample-stdout -o -
  same_as_linux "$tags/sample" sample-list --list
  rm -rf "$tags"
}

converter_package() {
  echo "== The release archive"
  (cd "$win_build" && cpack >/dev/null)
  local zip="$win_build/vellumar-$(sed -n 's/^project(Vellumar VERSION \([0-9.]*\).*/\1/p' \
    "$root/CMakeLists.txt")-win64.zip"
  local listing
  listing=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
  local folder
  folder=$(basename "$zip" .zip)
  [ "$listing" = "$folder/LICENSE $folder/README.md $folder/vellumar-convert.exe " ] ||
    { echo "$zip holds: $listing" >&2; return 1; }
  echo "   $(basename "$zip"): $listing"
}

windows_setup
converter_suite
converter_bytes
converter_package
