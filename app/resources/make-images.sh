#!/usr/bin/env bash
# Draws the window's background picture and the program icon with ImageMagick and icoutils, so
# that every picture the program ships is our own. Run from anywhere; it rewrites the PNG, ICO and
# BMP files beside it.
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

# The icon, drawn on a 256-pixel grid and scaled to each size: the background's night sky on a
# rounded tile, its wire-frame floor and a wire-frame peak over it. Lines stay about one pixel wide
# at the small sizes, where a thinner line would blur away. 192 and 512 are the installed page's.
for s in 16 24 32 48 64 192 256 512; do
  f=$(awk "BEGIN { print $s / 256 }")
  scaled="scale $f,$f stroke-width $((256 / s > 6 ? 256 / s : 6))"
  # Below 32 pixels every other floor line, or the floor runs together.
  floor="" xs=(-120 -10 128 266 376) ys=(150 178 222)
  ((s >= 32)) || xs=(-10 128 266) ys=(166)
  for x in "${xs[@]}"; do floor="$floor line 128,132 $x,256"; done
  for y in "${ys[@]}"; do floor="$floor line 0,$y 256,$y"; done
  convert -size ${s}x${s} gradient:'#1c1c66-#02020e' \
    -draw "$scaled fill none stroke '#4848b0' $floor" \
    -draw "$scaled fill '#26267a' stroke '#c0c0ff' polygon 30,140 96,44 138,96 172,62 226,140" \
    -draw "$scaled fill none stroke '#8080ff' polyline 96,44 112,140 138,96 150,140 172,62" \
    \( -size ${s}x${s} xc:black -draw "scale $f,$f fill white roundrectangle 6,6 249,249 44,44" \) \
    -alpha off -compose CopyOpacity -composite \
    -define png:exclude-chunks=date,time -strip PNG32:icon-$s.png
done

# The Windows programs' icon, the sizes Explorer and the title bar ask for in one file; the largest
# kept as PNG, as Windows stores it, instead of 256 KB of bitmap.
icotool -c -o vellumar.ico icon-16.png icon-24.png icon-32.png icon-48.png -r icon-256.png

# The background as a Windows resource holds it: 24-bit, no alpha.
convert background.png -alpha off BMP3:background.bmp
