#!/usr/bin/env bash
# The window under wine, driven by the keyboard, each check starting a window of its own:
#   ticks NORMALS TEXCOORDS NAME FILE  unticks by Space the boxes whose value is 0, saves as NAME
#                                      and expects FILE, the converter's OBJ with those options
#   dpi DPI WIDTH HEIGHT               at DPI, the client area is the layout's WIDTH x HEIGHT
#                                      scaled, under a menu bar, and every control as the layout
#                                      has it (winapp_layout_test.exe)
#   damaged | glb | cancelled-open | command-line | drop   as told below
# shellcheck source=tests/windows/window-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/window-lib.sh"
check=${1:-}
case $check in
  dpi) window_begin "$check-$2" "$2" ;;
  ticks) window_begin "$check-$2$3" 96 ;;
  *) window_begin "$check" 96 ;;
esac
tag="$work/sample.scenario_structure_bsp"
damaged="$work/damaged.scenario_structure_bsp"
cp "$root/samples/sample.scenario_structure_bsp" "$tag"
head -c 300 "$tag" >"$damaged"

case $check in
  ticks)
    normals=$2 texcoords=$3 name=$4 file=$5 options=()
    ((normals)) || options+=(--no-normals)
    ((texcoords)) || options+=(--no-texcoords)
    # The focus starts on Check2 (texture coordinates), then Tab to Check1 (normals).
    window_start
    ((texcoords)) || xdotool key space
    xdotool key Tab
    ((normals)) || xdotool key space
    window_open "$tag"
    window_convert "$work/$name" "$work/$file"
    window_exit
    window_reference "$tag" "$work/reference.obj" "${options[@]}"
    cmp "$work/reference.obj" "$work/$file" ||
      fail "the window's $file differs from vellumar-convert ${options[*]}"
    echo "Export Normals $normals, Export Texture Coords $texcoords, saved as $name: $file is the converter's"
    ;;
  dpi)
    dpi=$2 width=$((($3 * $2 + 48) / 96)) height=$((($4 * $2 + 48) / 96)) # rounded, as MulDiv
    within 60 "winapp_layout_test.exe" "$wine" "$win_build/tests/winapp_layout_test.exe" \
      --gtest_brief=1 || fail "at $dpi DPI the window's controls differ from frontend/layout.h"
    # Under no window manager wine's X window is the client area with the menu bar over it, so
    # its width is the client's. WIDTH and HEIGHT come from xdotool's --shell output.
    window_start
    WIDTH='' HEIGHT=''
    eval "$(xdotool getwindowgeometry --shell "$(window_ids Vellumar)")"
    if [ "$WIDTH" != "$width" ] || [ "$HEIGHT" -le "$height" ]; then
      fail "at $dpi DPI: ${WIDTH}x$HEIGHT, not ${width}x$height under a menu bar"
    fi
    window_exit
    echo "at $dpi DPI: the client area ${width}x$height under a menu bar; every box, caption, colour and the tab order as the layout has them"
    ;;
  damaged)
    # The box titled Vellumar over the window; after Enter the window goes on with the tag it
    # had, its names listed again, and Enter on Convert! saves it under the name Save Mesh
    # proposes, the tag's own with ".obj" appended.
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
    window_reference "$tag" "$work/reference.obj"
    cmp "$work/reference.obj" "$tag.obj" ||
      fail "after the error box, Convert! did not write the tag loaded before"
    echo "a damaged tag: the error box, Enter, the tag it had listed again and saved as its own"
    ;;
  glb)
    # A name typed with ".GLB" writes the converter's GLB, whatever type the dialog shows.
    window_start
    window_open "$tag"
    xdotool key Tab
    window_convert "$work/Level.GLB" "$work/Level.GLB"
    window_exit
    window_reference "$tag" "$work/reference.glb"
    cmp "$work/reference.glb" "$work/Level.GLB" ||
      fail "the window's Level.GLB differs from vellumar-convert's GLB"
    echo "Save Mesh as Level.GLB: the converter's GLB"
    ;;
  cancelled-open)
    # A cancelled File > Open... lists the tag still loaded again.
    window_start
    window_open "$tag"
    xdotool key alt+f o
    window_count "Open BSP Tag" 1
    xdotool key Escape
    window_count "Open BSP Tag" 0
    window_expect_list "$tag"
    window_exit
    echo "a cancelled open: the list shows the tag still loaded"
    ;;
  command-line)
    # vellumar.exe PATH opens the tag (of several, the first), also by a name beyond ASCII with
    # a space in a folder given relative to the working folder; a damaged one brings the box,
    # after which the window lives on, empty.
    wide="$work/M$(printf '\303\266')bel tag.scenario_structure_bsp"
    cp "$tag" "$wide"
    cd "$work/.." || exit
    window_start "$(basename "$work")\\$(basename "$wide")" "$(window_path "$damaged")"
    cd "$root" || exit
    window_expect_list "$wide"
    window_exit
    "$wine" "$win_build/winapp/vellumar.exe" "$(window_path "$damaged")" 2>>"$work/wine.log" &
    window_pid=$!
    window_acknowledge
    [ -z "$(window_list)" ] || fail "a damaged tag at start left names in the list"
    window_exit
    echo "vellumar.exe PATH: the first tag opens, a wide relative name too; a damaged one gives the box"
    ;;
  drop)
    # A drop, posted as Explorer posts it: the first file opens; a damaged one gives the box and
    # leaves the tag it had; one that arrives while the box is open is ignored.
    other="$work/other.scenario_structure_bsp"
    "$linux_build/bench/gen_bigtag" --vertices 30 --faces 20 --sections 2 --materials 3 "$other" \
      >/dev/null
    wide="$work/M$(printf '\303\266')bel tag.scenario_structure_bsp"
    cp "$tag" "$wide"
    window_start
    window_drop "$wide" "$damaged"
    window_wait_list "$wide"
    window_drop "$damaged" "$tag"
    window_count Vellumar 2
    window_drop "$other"
    window_acknowledge
    window_expect_list "$wide"
    window_exit
    echo "a drop: the first file opens; a damaged one gives the box and keeps the tag it had"
    ;;
  *) fail "usage: window.sh ticks | dpi | damaged | glb | cancelled-open | command-line | drop" ;;
esac
rm -rf "$work"
