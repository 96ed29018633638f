#!/usr/bin/env bash
# Draws the window's background picture and the program icon with ImageMagick, so that every
# picture the program ships is our own. Run from anywhere; it rewrites the PNG, ICO and BMP files
# beside it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

# Background, 240 x 380: a night-blue sky over a wire-frame floor that runs towards a horizon,
# with a few wire-frame hills. The window shows its upper 160 rows and rows 353 to 376.
horizon=96
grid=()
for x in $(seq -360 40 600); do grid+=(-draw "line 120,$horizon $x,380"); done
for y in 100 106 114 124 137 154 176 205 245 300 380; do grid+=(-draw "line 0,$y 240,$y"); done
hills=(
  -draw "polyline 0,$horizon 18,70 40,84 62,58 90,80 112,$horizon"
  -draw "polyline 112,$horizon 138,66 160,78 186,50 214,76 240,64"
  -draw "line 18,70 40,$horizon" -draw "line 40,84 62,$horizon" -draw "line 62,58 76,$horizon"
  -draw "line 90,80 62,$horizon" -draw "line 138,66 150,$horizon" -draw "line 160,78 186,$horizon"
  -draw "line 186,50 200,$horizon" -draw "line 214,76 186,$horizon" -draw "line 240,64 228,$horizon"
  -draw "line 62,58 40,84" -draw "line 186,50 160,78"
)
convert -size 240x380 gradient:'#141450-#000008' \
  -stroke '#2a2a78' -strokewidth 1 -fill none "${grid[@]}" \
  -stroke '#5a5ac8' "${hills[@]}" \
  -stroke none -gravity north -font DejaVu-Sans-Bold -pointsize 28 \
  -fill '#20206a' -annotate +2+12 'Vellumar' -fill '#8080ff' -annotate +0+10 'Vellumar' \
  -fill '#b0b0ff' -font DejaVu-Sans -pointsize 10 -annotate +0+44 'structure BSP to OBJ' \
  -define png:exclude-chunks=date,time -strip PNG24:background.png

# The icon: a plain window, a title bar with a close box over a light client area.
for s in 16 32 48 64; do
  t=$((s / 4))          # title bar height
  b=$((s - 1))
  c=$((s / 16))         # close box inset
  convert -size ${s}x${s} xc:none \
    -fill '#c0c0c0' -stroke '#202020' -strokewidth 1 -draw "rectangle 0,0 $b,$b" \
    -fill '#000080' -stroke none -draw "rectangle 1,1 $((b - 1)),$t" \
    -fill '#ffffff' -draw "rectangle $((2 + c)),$((t + 2 + c)) $((b - 2 - c)),$((b - 2 - c))" \
    -fill '#c0c0c0' -draw "rectangle $((b - t + 1 + c)),$((2 + c)) $((b - 2 - c)),$((t - 1 - c))" \
    -define png:exclude-chunks=date,time -strip PNG32:icon-$s.png
done

# The same icon for Windows programs, all four sizes in one file.
convert icon-16.png icon-32.png icon-48.png icon-64.png vellumar.ico

# The background as a Windows resource holds it: 24-bit, no alpha.
convert background.png -alpha off BMP3:background.bmp
