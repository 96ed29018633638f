#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 in build-windows/ and tests them under wine:
# the test suite through ctest, then the converter against the Linux build, byte for byte, the
# release archive and installer, the window driven by the keyboard under Xvfb against the
# converter (OBJ and GLB), and the installer installed, used through the file type it registers,
# and removed.
# Run by test.sh after the Linux suite (which leaves the Linux build in build/); installs what it
# needs from Debian where it is missing. Each part is a function, called in order at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
linux_build="${VELLUMAR_BUILD_DIR:-$root/build}"
win_build="${VELLUMAR_WINDOWS_BUILD_DIR:-$root/build-windows}"
source "$root/scripts/packages.sh"

# The packages a part needs are added here before windows_setup runs.
windows_packages=(
  cmake ninja-build g++ g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine64
  imagemagick icoutils libxml2-utils
  xvfb xdotool
  wixl msitools
)

windows_setup() {
  install_missing "${windows_packages[@]}"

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
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest/lib/cmake/GTest" -DVELLUMAR_WERROR=ON \
    >/dev/null
  cmake --build "$win_build"
  # The Linux converter and benchmark tag writer are the yardstick.
  cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMAR_BUILD_BENCH=ON \
    -DVELLUMAR_WERROR=ON >/dev/null
  cmake --build "$linux_build" --target vellumar-convert gen_bigtag
}

# ---- The converter.

converter_suite() {
  echo "== Test suite under wine"
  (cd "$win_build" && ctest --output-on-failure -j"$(nproc)")

  echo "== The .exe needs only DLLs that ship with Windows"
  only_imports "$win_build/cli/vellumar-convert.exe" kernel32.dll msvcrt.dll shell32.dll
}

# Fails unless the icon file $1 holds the PNG pictures of the sizes after it, in that order.
icon_is() {
  local ico=$1 sizes i=0 s
  shift
  sizes=$(icotool -l "$ico" | sed -n 's/.*--width=\([0-9]*\) --height=\1 .*/\1/p' | tr '\n' ' ')
  [ "$sizes" = "$* " ] || { echo "$ico holds the sizes $sizes, not $*" >&2; return 1; }
  for s in "$@"; do
    [ "$(compare -metric AE "${ico}[$i]" "$root/app/resources/icon-$s.png" null: 2>&1)" = 0 ] ||
      { echo "$ico differs from icon-$s.png: run app/resources/make-images.sh" >&2; return 1; }
    i=$((i + 1))
  done
}

# The value at the XPath $2 in the manifest built into the program $1.
manifest_value() {
  wrestool -x --raw --type=24 "$1" | xmllint --xpath "string($2)" -
}

expect_manifest() {
  local got
  got=$(manifest_value "$1" "//*[local-name()='$2']$3")
  [ "$got" = "$4" ] || { echo "$(basename "$1")'s manifest: $2$3 is '$got', not '$4'" >&2; return 1; }
}

# What Explorer shows of each program: its icon, its version strings as Windows' own version
# functions read them, and what its manifest asks of the loader.
program_resources() {
  echo "== The programs' icon, version strings and manifest"
  icon_is "$root/app/resources/vellumar.ico" 16 24 32 48 256
  local copyright program description
  copyright=$(grep -m1 '^Copyright ' "$root/LICENSE")
  for program in "winapp/vellumar.exe:Vellumar" "cli/vellumar-convert.exe:Vellumar converter"; do
    IFS=: read -r program description <<<"$program"
    wrestool -x --type=14 "$win_build/$program" >"$win_build/program.ico"
    icon_is "$win_build/program.ico" 16 24 32 48 256
    rm "$win_build/program.ico"
    local want got
    want=$(printf '%s\n' "CompanyName=Vellumar" "FileDescription=$description" \
      "FileVersion=$version" "LegalCopyright=$copyright" "ProductName=Vellumar" \
      "ProductVersion=$version" \
      "Comments=Converts structure BSP tags to Wavefront OBJ, glTF Binary (GLB) and glTF")
    got=$("$wine" "$win_build/tests/version_probe.exe" "$(window_path "$win_build/$program")" |
      tr -d '\r')
    [ "$got" = "$want" ] ||
      { printf '%s has the version strings\n%s\nnot\n%s\n' "$program" "$got" "$want" >&2; return 1; }
    expect_manifest "$win_build/$program" requestedExecutionLevel /@level asInvoker
    expect_manifest "$win_build/$program" longPathAware "" true
    expect_manifest "$win_build/$program" activeCodePage "" UTF-8
    echo "   $program: the icon at 16 to 256 pixels, \"$description\" by Vellumar, $copyright"
  done
  # The window's layout is checked at three DPIs in window_keys and window_layout.
  expect_manifest "$win_build/winapp/vellumar.exe" dpiAwareness "" PerMonitorV2
  expect_manifest "$win_build/winapp/vellumar.exe" dpiAware "" true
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
  (cd "$work/linux" && "$linux_build/cli/vellumar-convert" "$@" -- *) \
    >"$work/linux.out" 2>"$work/linux.err" || linux_status=$?
  (cd "$work/windows" && "$wine" "$win_build/cli/vellumar-convert.exe" "$@" -- *) \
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

  local options words
  for options in "" "--no-normals" "--no-texcoords" "--no-normals --no-texcoords"; do
    read -ra words <<<"$options"
    same_as_linux "$tags/sample" sample "${words[@]}"
    same_as_linux "$tags/big" big "${words[@]}"
    same_as_linux "$tags/damaged" damaged "${words[@]}"
    # The GLB: every offset, bound and float of it is the Linux build's too.
    same_as_linux "$tags/sample" sample --glb "${words[@]}"
    same_as_linux "$tags/big" big --glb "${words[@]}"
  done
  same_as_linux "$tags/damaged" damaged --glb
  same_as_linux "$tags/sample" sample-stdout --glb -o -
  # The .gltf and its .bin, the uri escaped from the same name.
  same_as_linux "$tags/sample" sample-gltf -o "my level #1 100%.gltf"
  same_as_linux "$tags/sample" sample --mtl
  same_as_linux "$tags/big" big --mtl
  same_as_linux "$tags/sample" sample-stdout -o -
  same_as_linux "$tags/sample" sample-list --list
  rm -rf "$tags"
}

version=$(sed -n 's/^project(Vellumar VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
msi="$win_build/vellumar-$version-win64.msi"

converter_package() {
  echo "== The release archive and the installer"
  local addon="$win_build/vellumar-blender-$version.zip"
  rm -f "$msi" "$addon" "$win_build/vellumar-blender-$version-windows-x64.zip"
  (cd "$win_build" && cpack >/dev/null)
  local zip="$win_build/vellumar-$version-win64.zip"
  [ -s "$msi" ] || { echo "cpack made no $msi" >&2; return 1; }
  echo "   $(basename "$msi"): $(stat -c %s "$msi") bytes"
  local listing want folder doc
  listing=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
  folder=$(basename "$zip" .zip)
  want="$folder/LICENSE $folder/README.md $folder/docs/ "
  for doc in "$root"/docs/*; do want+="$folder/docs/$(basename "$doc") "; done
  want+="$folder/vellumar-convert.exe $folder/vellumar.exe "
  [ "$listing" = "$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | tr '\n' ' ')" ] ||
    { echo "$zip holds: $listing" >&2; return 1; }
  echo "   $(basename "$zip"): $listing"
  # Beside them, the Blender add-on as Blender's Preferences install it: its package folder, and
  # the same with the converter inside.
  local sources="io_scene_vellumar/__init__.py io_scene_vellumar/glb.py io_scene_vellumar/mesh.py io_scene_vellumar/blender_manifest.toml"
  listing=$(cmake -E tar tf "$addon" | tr '\n' ' ') || listing=
  [ "$listing" = "$sources " ] ||
    { echo "cpack put no Blender add-on beside the packages, or one holding: $listing" >&2; return 1; }
  echo "   $(basename "$addon"): $listing"
  addon="$win_build/vellumar-blender-$version-windows-x64.zip"
  listing=$(cmake -E tar tf "$addon" | tr '\n' ' ') || listing=
  [ "$listing" = "$sources io_scene_vellumar/bin/vellumar-convert.exe " ] ||
    { echo "cpack put no Windows add-on package beside the packages, or one holding: $listing" >&2; return 1; }
  echo "   $(basename "$addon"): $listing"
  local unpacked="$win_build/zip-test"
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  (cd "$unpacked" && cmake -E tar xf "$zip")
  links_resolve "$unpacked/$folder"
  rm -rf "$unpacked"
  echo "   every link of its README and pages opens a file or heading in it"

  # What Explorer, the Start menu and Settings > Apps show of the package, from its own tables.
  local comments="Converts structure BSP tags to Wavefront OBJ, glTF Binary (GLB) and glTF"
  local got
  got=$(msiinfo suminfo "$msi" | tr -d '\r' | sed -n 's/^Comments: //p')
  [ "$got" = "$comments" ] || { echo "the package's comments: '$got'" >&2; return 1; }
  got=$(msi_row Property ARPCOMMENTS | cut -f2)
  [ "$got" = "$comments" ] || { echo "ARPCOMMENTS: '$got'" >&2; return 1; }
  got=$(msi_row Shortcut VellumarShortcut | cut -f7)
  [ "$got" = "List the materials of a structure BSP tag and convert its geometry to Wavefront OBJ, glTF Binary (GLB) or glTF" ] ||
    { echo "the shortcut's description: '$got'" >&2; return 1; }
  # The entry's folder and links are set after the costing fixes INSTALLDIR and before
  # RegisterProduct writes them; installer_cycle reads them back from the installed entry.
  local action property target sequence
  for action in SetInstallLocation:ARPINSTALLLOCATION:'[INSTALLDIR]' \
    SetHelpLink:ARPHELPLINK:'[INSTALLDIR]README.md' SetAboutLink:ARPURLINFOABOUT:'[INSTALLDIR]README.md'; do
    IFS=: read -r action property target <<<"$action"
    got=$(msi_row CustomAction "$action" | cut -f2-4)
    [ "$got" = "51	$property	$target" ] || { echo "custom action $action: '$got'" >&2; return 1; }
    sequence=$(msi_row InstallExecuteSequence "$action" | cut -f3)
    if ((sequence <= $(msi_row InstallExecuteSequence CostFinalize | cut -f3) ||
      sequence >= $(msi_row InstallExecuteSequence RegisterProduct | cut -f3))); then
      echo "$action runs at $sequence, outside CostFinalize to RegisterProduct" >&2
      return 1
    fi
  done
  echo "   its comments, shortcut and entry name the GLB and glTF; the entry's folder and links are set in time"
}

# The row of the package's table $1 whose first column is $2, tab-separated.
msi_row() {
  msiinfo export "$msi" "$1" | tr -d '\r' | awk -F'\t' -v key="$2" '$1 == key' | head -1
}

# Fails unless every relative link of the Markdown pages in the folder $1 (README.md and
# docs/*.md) names a file in it, and every link to a heading, one of that page.
links_resolve() {
  local dir=$1 page link file anchor
  for page in "$dir"/README.md "$dir"/docs/*.md; do
    while read -r link; do
      case $link in http://* | https://* | mailto:*) continue ;; esac
      file=${link%%#*} anchor=
      [[ $link != *'#'* ]] || anchor=${link#*#}
      if [ -n "$file" ] && [ ! -e "$(dirname "$page")/$file" ]; then
        echo "${page#"$dir"/} links to $file, which the package lacks" >&2
        return 1
      fi
      [ -n "$anchor" ] || continue
      [ -n "$file" ] || file=$(basename "$page")
      # A heading's anchor as Markdown renderers make it: lower case, spaces to hyphens, no
      # punctuation.
      if ! sed -n 's/^#\{1,6\} //p' "$(dirname "$page")/$file" |
        tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g' | grep -qx -F -- "$anchor"; then
        echo "${page#"$dir"/} links to #$anchor, which $file has no heading for" >&2
        return 1
      fi
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//')
  done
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

# Starts the window, with the arguments given, and gives it the keyboard; the focus is on Check2.
window_start() {
  "$wine" "$win_build/winapp/vellumar.exe" "$@" 2>>"$window_work/wine.log" &
  window_pid=$!
  window_focus
}

# Waits for the one window titled Vellumar and gives it the keyboard.
window_focus() {
  window_count Vellumar 1
  xdotool windowfocus --sync "$(window_ids Vellumar)"
}

# The material list of the running window, one name a line, and the converter's list of $1.
window_list() {
  "$wine" "$win_build/tests/window_probe.exe" list | tr -d '\r'
}
window_expect_list() {
  local want got
  want=$("$linux_build/cli/vellumar-convert" --list "$1")
  got=$(window_list)
  [ "$got" = "$want" ] || { printf 'the list shows:\n%s\nnot the names of %s:\n%s\n' "$got" "$1" "$want" >&2; return 1; }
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
  window_wait_file "$2"
}

# File > Exit must end the program, with status 0; started by another program (wine's start),
# its window must go.
window_exit() {
  xdotool key alt+f x
  local i
  if [ -z "${window_pid:-}" ]; then
    window_count Vellumar 0
    return
  fi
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
  # Tall enough for the window at 200 %.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$window_work/display" 2>/dev/null &
  window_xvfb=$!
  trap window_cleanup EXIT
  local i
  for ((i = 0; i < 40; i++)); do [ -s "$window_work/display" ] && break; sleep 0.25; done
  DISPLAY=":$(cat "$window_work/display")"
  export DISPLAY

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
  # WIDTH and HEIGHT come from xdotool's --shell output.
  local dpi width height WIDTH HEIGHT
  for dpi in 192 144 96; do
    "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
      >/dev/null 2>&1
    /usr/lib/wine/wineserver -w
    window_start
    eval "$(xdotool getwindowgeometry --shell "$(window_ids Vellumar)")"
    width=$(((239 * dpi + 48) / 96)) height=$(((377 * dpi + 48) / 96))  # rounded, as MulDiv
    if [ "$WIDTH" != "$width" ] || [ "$HEIGHT" -le "$height" ]; then
      echo "at $dpi DPI: ${WIDTH}x$HEIGHT, not ${width}x$height under a menu bar" >&2
      return 1
    fi
    window_exit
    echo "   at $dpi DPI: the client area ${width}x$height under a menu bar"
  done

  # A damaged tag: the box titled Vellumar over the window; after Enter the window goes on with
  # the tag it had, its names listed again, and Enter on Convert! saves it under the name Save
  # Mesh proposes, the tag's own with ".obj" appended.
  window_start
  window_open "$tag"
  window_open "$damaged"
  window_count Vellumar 2
  xdotool key Return
  window_count Vellumar 1
  window_expect_list "$tag"
  xdotool key Tab Tab Tab Return
  window_count "Save Mesh" 1
  xdotool key Return
  window_count "Save Mesh" 0
  window_wait_file "$tag.obj"
  window_exit
  window_reference "$tag" "$window_work/reference.obj"
  cmp "$window_work/reference.obj" "$tag.obj" ||
    { echo "after the error box, Convert! did not write the tag loaded before" >&2; return 1; }
  echo "   a damaged tag: the error box, Enter, the tag it had listed again and saved as its own"
  rm "$tag.obj"

  # A name typed with ".GLB" writes the converter's GLB, whatever type the dialog shows.
  window_start
  window_open "$tag"
  xdotool key Tab
  window_convert "$window_work/Level.GLB" "$window_work/Level.GLB"
  window_exit
  window_reference "$tag" "$window_work/reference.glb"
  cmp "$window_work/reference.glb" "$window_work/Level.GLB" ||
    { echo "the window's Level.GLB differs from vellumar-convert's GLB" >&2; return 1; }
  echo "   Save Mesh as Level.GLB: the converter's GLB"

  # A cancelled File > Open... lists the tag still loaded again.
  window_start
  window_open "$tag"
  xdotool key alt+f o
  window_count "Open BSP Tag" 1
  xdotool key Escape
  window_count "Open BSP Tag" 0
  window_expect_list "$tag"
  window_exit
  echo "   a cancelled open: the list shows the tag still loaded"

  # vellumar.exe PATH opens the tag (of several, the first), also by a name beyond ASCII with a
  # space in a folder given relative to the working folder; a damaged one brings the box, after
  # which the window lives on, empty.
  local wide
  wide="$window_work/M$(printf '\303\266')bel tag.scenario_structure_bsp"
  cp "$tag" "$wide"
  cd "$window_work/.."
  window_start "$(basename "$window_work")\\$(basename "$wide")" "$(window_path "$damaged")"
  cd "$root"
  window_expect_list "$wide"
  window_exit
  "$wine" "$win_build/winapp/vellumar.exe" "$(window_path "$damaged")" 2>>"$window_work/wine.log" &
  window_pid=$!
  window_acknowledge
  [ -z "$(window_list)" ] || { echo "a damaged tag at start left names in the list" >&2; return 1; }
  window_exit
  echo "   vellumar.exe PATH: the first tag opens, a wide relative name too; a damaged one gives the box"

  # A drop, posted as Explorer posts it: the first file opens; a damaged one gives the box and
  # leaves the tag it had; one that arrives while the box is open is ignored.
  local other="$window_work/other.scenario_structure_bsp"
  "$linux_build/bench/gen_bigtag" --vertices 30 --faces 20 --sections 2 --materials 3 "$other" \
    >/dev/null
  window_start
  "$wine" "$win_build/tests/window_probe.exe" drop "$(window_path "$wide")" "$(window_path "$damaged")"
  window_wait_list "$wide"
  "$wine" "$win_build/tests/window_probe.exe" drop "$(window_path "$damaged")" "$(window_path "$tag")"
  window_count Vellumar 2
  "$wine" "$win_build/tests/window_probe.exe" drop "$(window_path "$other")"
  window_acknowledge
  window_expect_list "$wide"
  window_exit
  echo "   a drop: the first file opens; a damaged one gives the box and keeps the tag it had"
  rm -rf "$window_work"
}

# Waits for the error box over the window, answers it with Enter and gives the window the
# keyboard again. The box is the newer of the two windows titled Vellumar.
window_acknowledge() {
  window_count Vellumar 2
  xdotool windowfocus --sync "$(window_ids Vellumar | sort -n | tail -1)"
  xdotool key Return
  window_focus
}

# Waits for the file $1, which Convert! writes once its dialog has closed.
window_wait_file() {
  local i
  for ((i = 0; i < 120; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.25
  done
  echo "Convert! wrote no $1" >&2
  return 1
}

# Waits until the list shows the names of $1: a drop is handled once the window has taken it.
window_wait_list() {
  local want i
  want=$("$linux_build/cli/vellumar-convert" --list "$1")
  for ((i = 0; i < 40; i++)); do
    [ "$(window_list)" = "$want" ] && return 0
    sleep 0.25
  done
  window_expect_list "$1"
}

# ---- The installer, as a user meets it: installed without questions into the test prefix, its
# registrations read back with reg, the window started through the file type and given a drop,
# upgraded by a newer package, and uninstalled to nothing. Runs on the display window_keys made.

# The data of value $2 of key $1 ("" for the key's default), as reg prints it.
reg_value() {
  local out
  if [ -z "$2" ]; then
    out=$("$wine" reg query "$1" /ve 2>/dev/null) || return 1
  else
    out=$("$wine" reg query "$1" /v "$2" 2>/dev/null) || return 1
  fi
  printf '%s\n' "$out" | tr -d '\r' | sed -n 's/^    .*    REG_[A-Z_]*    //p;T;q'
}

expect_reg() {
  local got
  got=$(reg_value "$1" "$2") || { echo "no ${2:-(Default)} under $1" >&2; return 1; }
  [ "$got" = "$3" ] || { echo "$1 ${2:-(Default)}: '$got', not '$3'" >&2; return 1; }
}

expect_no_key() {
  if "$wine" reg query "$1" >/dev/null 2>&1; then
    echo "$1 is still in the registry" >&2
    return 1
  fi
}

# The product code of the package $1, and its packed form, under which Windows Installer keeps it.
product_code() {
  msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'
}
packed_code() {
  local g=${1//[\{\}-]/} out="" i
  for ((i = 7; i >= 0; i--)); do out+=${g:i:1}; done
  for ((i = 11; i >= 8; i--)); do out+=${g:i:1}; done
  for ((i = 15; i >= 12; i--)); do out+=${g:i:1}; done
  for ((i = 16; i < 32; i += 2)); do out+=${g:i+1:1}${g:i:1}; done
  echo "$out"
}

system_path() {
  reg_value 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' PATH
}

start_menu_entry() {
  find "$WINEPREFIX/drive_c" -path '*/Start Menu/Programs/Vellumar.lnk' 2>/dev/null
}

# Everything the package $1 (of version $2) registers.
installer_expect_installed() {
  local code=$1 version=$2 dir="$WINEPREFIX/drive_c/Program Files/Vellumar" f
  for f in vellumar.exe vellumar-convert.exe README.md LICENSE; do
    [ -f "$dir/$f" ] || { echo "no $f in Program Files\\Vellumar" >&2; return 1; }
  done
  expect_reg 'HKCR\.scenario_structure_bsp' "" Vellumar.Tag
  expect_reg 'HKCR\.scenario_structure_bsp\OpenWithProgids' Vellumar.Tag ""
  expect_reg 'HKCR\Vellumar.Tag' "" "Structure BSP tag"
  expect_reg 'HKCR\Vellumar.Tag\DefaultIcon' "" '"C:\Program Files\Vellumar\vellumar.exe",0'
  expect_reg 'HKCR\Vellumar.Tag\shell\open\command' "" \
    '"C:\Program Files\Vellumar\vellumar.exe" "%1"'
  # Once, also after an upgrade.
  local entries
  entries=$(tr ';' '\n' <<<"$(system_path)" | grep -c -x -F "C:\\Program Files\\Vellumar\\" || true)
  [ "$entries" = 1 ] || { echo "PATH holds the program folder $entries times: $(system_path)" >&2; return 1; }
  local uninstall="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
  expect_reg "$uninstall" DisplayName Vellumar
  expect_reg "$uninstall" DisplayVersion "$version"
  expect_reg "$uninstall" Publisher Vellumar
  expect_reg "$uninstall" InstallLocation "C:\\Program Files\\Vellumar\\"
  expect_reg "$uninstall" HelpLink 'C:\Program Files\Vellumar\README.md'
  expect_reg "$uninstall" URLInfoAbout 'C:\Program Files\Vellumar\README.md'
  expect_reg "$uninstall" Comments \
    "Converts structure BSP tags to Wavefront OBJ, glTF Binary (GLB) and glTF"
  links_resolve "$dir"
  # wine writes no DisplayIcon; Windows takes the icon from the product's registration.
  case "$(reg_value "HKCR\\Installer\\Products\\$(packed_code "$code")" ProductIcon)" in
    *'\vellumar.ico') ;;
    *) echo "the installed product has no icon" >&2; return 1 ;;
  esac
  [ -n "$(start_menu_entry)" ] || { echo "no Start menu entry" >&2; return 1; }
}

installer_expect_removed() {
  local code=$1 path_before=$2
  [ ! -e "$WINEPREFIX/drive_c/Program Files/Vellumar" ] ||
    { echo "Program Files\\Vellumar is still there" >&2; return 1; }
  expect_no_key 'HKCR\.scenario_structure_bsp'
  expect_no_key 'HKCR\Vellumar.Tag'
  expect_no_key 'HKLM\Software\Vellumar'
  expect_no_key "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
  expect_no_key "HKCR\\Installer\\Products\\$(packed_code "$code")"
  [ -z "$(start_menu_entry)" ] || { echo "the Start menu entry is still there" >&2; return 1; }
  # wine's msiexec leaves the separator it added; the entry itself must be gone.
  local path_after
  path_after=$(system_path)
  while [[ $path_after == *';' ]]; do path_after=${path_after%;}; done
  while [[ $path_before == *';' ]]; do path_before=${path_before%;}; done
  if [ "$path_after" != "$path_before" ]; then
    echo "PATH after uninstalling: $path_after; before installing: $path_before" >&2
    return 1
  fi
}

# Windows Installer takes its codes in capitals.
new_guid() {
  echo "{$(tr '[:lower:]' '[:upper:]' </proc/sys/kernel/random/uuid)}"
}

# A copy $1 of the package as a later build of version $2 makes it: product code $3, a package
# code of its own, and the upgrade of versions up to its own.
installer_variant() {
  local upgrade_code
  upgrade_code=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^UpgradeCode\t//p')
  cp "$msi" "$1"
  printf '%s\n' "UpgradeCode	VersionMin	VersionMax	Language	Attributes	Remove	ActionProperty" \
    "s38	S20	S20	S255	i4	S255	s72" \
    "Upgrade	UpgradeCode	VersionMin	VersionMax	Language	Attributes" \
    "$upgrade_code		$2		513		WIX_UPGRADE_DETECTED" \
    "$upgrade_code	$2			2		WIX_DOWNGRADE_DETECTED" >"$work/Upgrade.idt"
  (cd "$work" && msibuild "$1" -i Upgrade.idt \
    -q "UPDATE Property SET Value = '$2' WHERE Property = 'ProductVersion'" \
    -q "UPDATE Property SET Value = '$3' WHERE Property = 'ProductCode'")
  msibuild "$1" -s "Vellumar $2" Vellumar "x64;1033" "$(new_guid)"
}

installer_cycle() {
  echo "== The installer under wine"
  local work="$win_build/installer-test"
  rm -rf "$work"
  mkdir -p "$work/My Levels"
  window_work=$work
  window_pid=
  local tag
  tag="$work/My Levels/t$(printf '\303\266')wer.scenario_structure_bsp"
  local damaged="$work/damaged.scenario_structure_bsp"
  cp "$root/samples/sample.scenario_structure_bsp" "$tag"
  head -c 300 "$tag" >"$damaged"
  "$linux_build/bench/gen_bigtag" --vertices 30 --faces 20 --sections 2 --materials 3 \
    "$work/other.scenario_structure_bsp" >/dev/null
  local code
  code=$(product_code "$msi")
  # A package left by an earlier run that failed half-way goes first, and so do the separators
  # that wine's uninstall leaves at PATH's end: wine's cmd stops its search at an empty entry.
  "$wine" msiexec /x "$(window_path "$msi")" /qn >/dev/null 2>&1 || true
  local path_before
  path_before=$(system_path)
  if [[ $path_before == *';' ]]; then
    while [[ $path_before == *';' ]]; do path_before=${path_before%;}; done
    "$wine" reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH \
      /t REG_EXPAND_SZ /d "$path_before" /f >/dev/null
  fi

  "$wine" msiexec /i "$(window_path "$msi")" /qn ||
    { echo "msiexec /i failed" >&2; return 1; }
  installer_expect_installed "$code" "$version"
  echo "   installed: the files, the tag type and its Open verb, PATH, the uninstall entry with its folder and links, the Start menu"

  # A new console finds the converter on PATH.
  local listed
  listed=$("$wine" cmd /c vellumar-convert --list "$(window_path "$work/other.scenario_structure_bsp")" |
    tr -d '\r')
  [ "$listed" = "$("$linux_build/cli/vellumar-convert" --list "$work/other.scenario_structure_bsp")" ] ||
    { echo "vellumar-convert in a new console: $listed" >&2; return 1; }
  echo "   vellumar-convert runs from a new console"

  # A double-click's way: the tag given to the shell, which starts the Open verb's command.
  "$wine" start "$(window_path "$tag")"
  window_focus
  window_expect_list "$tag"
  "$wine" "$win_build/tests/window_probe.exe" drop "$(window_path "$work/other.scenario_structure_bsp")"
  window_wait_list "$work/other.scenario_structure_bsp"
  window_exit
  echo "   opened through the tag type, a path beyond ASCII in a folder with a space; a drop opened another"

  # The same package built again (a product code of its own) replaces this one, and so does a
  # newer one. Windows Installer compares only the first three parts of a version.
  local major minor patch
  IFS=. read -r major minor patch <<<"$version"
  local newer_version="$major.$minor.$((patch + 1))" rebuilt="$work/vellumar-rebuilt.msi"
  local newer="$work/vellumar-newer.msi" rebuilt_code newer_code
  rebuilt_code=$(new_guid) newer_code=$(new_guid)
  installer_variant "$rebuilt" "$version" "$rebuilt_code"
  installer_variant "$newer" "$newer_version" "$newer_code"
  local from=$code package file package_version package_code
  for package in "$rebuilt:$version:$rebuilt_code" "$newer:$newer_version:$newer_code"; do
    IFS=: read -r file package_version package_code <<<"$package"
    "$wine" msiexec /i "$(window_path "$file")" /qn || { echo "msiexec /i $file failed" >&2; return 1; }
    installer_expect_installed "$package_code" "$package_version"
    expect_no_key "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$from"
    from=$package_code
  done
  # An older package is refused while a newer one is installed.
  if "$wine" msiexec /i "$(window_path "$msi")" /qn; then
    echo "version $version installed over $newer_version" >&2
    return 1
  fi
  installer_expect_installed "$newer_code" "$newer_version"
  expect_no_key "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
  echo "   the same version rebuilt, then version $newer_version, each replaced the one installed; $version is refused after it"

  "$wine" msiexec /x "$(window_path "$newer")" /qn || { echo "msiexec /x failed" >&2; return 1; }
  for package in "$code" "$rebuilt_code" "$newer_code"; do
    installer_expect_removed "$package" "$path_before"
  done
  echo "   uninstalled: no file, key, Start menu entry or PATH entry is left"
  rm -rf "$work"
}

# The window's controls against the layout, at 100, 150 and 200 %, on the display window_keys
# started.
window_layout() {
  echo "== The window's controls as the layout has them"
  local dpi
  for dpi in 192 144 96; do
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
program_resources
converter_bytes
converter_package
window_checks
window_keys
window_layout
installer_cycle
