#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 in build-windows/ and tests them under wine:
# the test suite through ctest, then the converter against the Linux build, byte for byte, the
# release archive, and the window driven by the keyboard under Xvfb against the converter.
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
  xvfb xdotool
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
  only_imports "$win_build/cli/vellumar-convert.exe" kernel32.dll msvcrt.dll shell32.dll
}

# Fails unless the program imports exactly the DLLs named after it, in alphabetical order.
only_imports() {
  local exe=$1 dlls
  shift
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" |
    sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
  echo "   $dlls"
  [ "$dlls" = "$* " ] || { echo "unexpected imports of $exe: $dlls" >&2; return 1; }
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
  same_as_linux "$tags/sample" sample --mtl
  same_as_linux "$tags/big" big --mtl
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
  [ "$listing" = "$folder/LICENSE $folder/README.md $folder/vellumar-convert.exe $folder/vellumar.exe " ] ||
    { echo "$zip holds: $listing" >&2; return 1; }
  echo "   $(basename "$zip"): $listing"
}

# ---- The window, driven as a user drives it: xdotool's keyboard on vellumar.exe under wine and
# Xvfb. Xvfb has no window manager, so the windows have no frames and get the focus from xdotool.


window_checks() {
  echo "== The window's background is the PNG picture"
  [ "$(compare -metric AE "$root/app/resources/background.bmp" \
    "$root/app/resources/background.png" null: 2>&1)" = 0 ] ||
    { echo "app/resources/background.bmp differs from background.png: run make-images.sh" >&2; return 1; }

  echo "== vellumar.exe needs only DLLs that ship with Windows"
  only_imports "$win_build/winapp/vellumar.exe" comctl32.dll comdlg32.dll gdi32.dll kernel32.dll \
    msvcrt.dll shell32.dll user32.dll uxtheme.dll
}

# The ids of the visible windows titled exactly $1 (the main window and the error box share one).
window_ids() {
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true
}

# Waits until $2 windows titled $1 are visible; wine draws its dialogs in a second or two.
window_count() {
  local title=$1 want=$2 i
  for ((i = 0; i < 120; i++)); do
    [ "$(window_ids "$title" | wc -l)" = "$want" ] && return 0
    sleep 0.25
  done
  echo "after 30 s, $(window_ids "$title" | wc -l) windows titled '$title', not $want" >&2
  return 1
}

# A Linux path as the dialogs take it: wine's drive Z: is the root.
window_path() {
  local p=${1//\//\\}
  echo "Z:$p"
}

# Starts the window and gives it the keyboard; the focus is on Check2.
window_start() {
  "$wine" "$win_build/winapp/vellumar.exe" 2>>"$window_work/wine.log" &
  window_pid=$!
  window_count Vellumar 1
  xdotool windowfocus --sync "$(window_ids Vellumar)"
}

# Answers the file dialog titled $1 with the path $2, typed into its name box.
window_answer() {
  window_count "$1" 1
  xdotool type --delay 15 "$(window_path "$2")"
  xdotool key Return
  window_count "$1" 0
}

# File > Open... with the tag at $1.
window_open() {
  xdotool key alt+f o
  window_answer "Open BSP Tag" "$1"
}

# From Check1, Tab past List1 to Convert!, press it and save as $1, then waits for $2.
window_convert() {
  xdotool key Tab Tab space
  window_answer "Save Mesh" "$1"
  local i
  for ((i = 0; i < 120; i++)); do
    [ -e "$2" ] && return 0
    sleep 0.25
  done
  echo "Convert! wrote no $2" >&2
  return 1
}

# File > Exit must end the program, with status 0.
window_exit() {
  xdotool key alt+f x
  local i
  for ((i = 0; i < 120; i++)); do
    if ! kill -0 "$window_pid" 2>/dev/null; then
      local status=0
      wait "$window_pid" || status=$?
      window_pid=
      [ "$status" = 0 ] || { echo "vellumar.exe ended with status $status" >&2; return 1; }
      return 0
    fi
    sleep 0.25
  done
  echo "File > Exit left vellumar.exe running" >&2
  kill "$window_pid"
  return 1
}

# The converter's output for the tag $1 with the options after it, to $2.
window_reference() {
  local tag=$1 out=$2
  shift 2
  "$wine" "$win_build/cli/vellumar-convert.exe" -o "$(window_path "$out")" "$@" "$(window_path "$tag")"
}

# On any way out, a failed check included: a window left open is closed, wine's processes end
# shortly after it, then Xvfb goes.
window_cleanup() {
  [ -z "${window_pid:-}" ] || kill "$window_pid" 2>/dev/null || true
  timeout 30 /usr/lib/wine/wineserver -w || true
  kill "$window_xvfb" 2>/dev/null || true
}

window_keys() {
  echo "== The window under wine, driven by the keyboard"
  window_work="$win_build/window-test"
  rm -rf "$window_work"
  mkdir -p "$window_work"
  local tag="$window_work/sample.scenario_structure_bsp"
  local damaged="$window_work/damaged.scenario_structure_bsp"
  cp "$root/samples/sample.scenario_structure_bsp" "$tag"
  head -c 300 "$tag" >"$damaged"

  # The programs before ran without a display, and the prefix's desktop process they started
  # would serve the window without one: it ends with the prefix's server, which outlives them by
  # a few seconds.
  /usr/lib/wine/wineserver -w
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$window_work/display" 2>/dev/null &
  window_xvfb=$!
  trap window_cleanup EXIT
  local i
  for ((i = 0; i < 40; i++)); do [ -s "$window_work/display" ] && break; sleep 0.25; done
  export DISPLAY=":$(cat "$window_work/display")"

  # Each tick combination, untick by Space on Check2 (first focus) and on Check1, saved under a
  # name without ".obj" (appended), with it in capitals (kept) and a name beyond ASCII.
  local normals texcoords name file options
  for normals in 1 0; do
    for texcoords in 1 0; do
      case $normals$texcoords in
        11) name="mesh-11" file="mesh-11.obj" ;;
        10) name="MESH-10.OBJ" file="MESH-10.OBJ" ;;
        01) name="M$(printf '\303\266')bel-01" file="M$(printf '\303\266')bel-01.obj" ;;
        00) name="mesh-00.obj" file="mesh-00.obj" ;;
      esac
      options=()
      ((normals)) || options+=(--no-normals)
      ((texcoords)) || options+=(--no-texcoords)
      window_start
      ((texcoords)) || xdotool key space
      xdotool key Tab
      ((normals)) || xdotool key space
      window_open "$tag"
      window_convert "$window_work/$name" "$window_work/$file"
      window_exit
      window_reference "$tag" "$window_work/reference.obj" "${options[@]}"
      cmp "$window_work/reference.obj" "$window_work/$file" ||
        { echo "the window's $file differs from vellumar-convert ${options[*]}" >&2; return 1; }
      echo "   Export Normals $normals, Export Texture Coords $texcoords: $file is the converter's"
    done
  done

  # The fixed layout scaled by the DPI: under no window manager wine's X window is the client
  # area with the menu bar over it, so its width is the client's.
  local dpi width height
  for dpi in 144 96; do
    "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
      >/dev/null 2>&1
    /usr/lib/wine/wineserver -w
    window_start
    eval "$(xdotool getwindowgeometry --shell "$(window_ids Vellumar)")"
    width=$(((239 * dpi + 48) / 96)) height=$(((377 * dpi + 48) / 96))  # rounded, as MulDiv
    [ "$WIDTH" = "$width" ] && [ "$HEIGHT" -gt "$height" ] ||
      { echo "at $dpi DPI: ${WIDTH}x$HEIGHT, not ${width}x$height under a menu bar" >&2; return 1; }
    window_exit
    echo "   at $dpi DPI: the client area ${width}x$height under a menu bar"
  done

  # A damaged tag: the box titled Vellumar over the window; after Enter the window goes on with
  # the tag it had, and Convert! still writes it.
  window_start
  window_open "$tag"
  window_open "$damaged"
  window_count Vellumar 2
  xdotool key Return
  window_count Vellumar 1
  xdotool key Tab
  window_convert "$window_work/kept" "$window_work/kept.obj"
  window_exit
  window_reference "$tag" "$window_work/reference.obj"
  cmp "$window_work/reference.obj" "$window_work/kept.obj" ||
    { echo "after the error box, Convert! did not write the tag loaded before" >&2; return 1; }
  echo "   a damaged tag: the error box, Enter, and the window goes on with the tag it had"
  rm -rf "$window_work"
}

# The window's controls against the layout, at two DPIs, on the display window_keys started.
window_layout() {
  echo "== The window's controls as the layout has them"
  local dpi
  for dpi in 144 96; do
    "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
      >/dev/null 2>&1
    /usr/lib/wine/wineserver -w
    "$wine" "$win_build/tests/winapp_layout_test.exe" --gtest_brief=1 ||
      { echo "at $dpi DPI the window's controls differ from frontend/layout.h" >&2; return 1; }
    echo "   at $dpi DPI: every box, caption, colour and the tab order as the layout has them"
  done
}

windows_setup
converter_suite
converter_bytes
converter_package
window_checks
window_keys
window_layout
