#!/usr/bin/env bash
# Blender's import of the default benchmark tag three ways, each run in a fresh Blender: Blender's
# glTF importer on the converter's GLB, the add-on (converting included) as one object, and the
# add-on with "Split by material". The routes take turns so that all meet the same machine; prints
# the medians, their ratios to the importer and the peak memory, then checks that both of the
# add-on's results equal the importer's array for array.
#
# Usage: bench/blender.sh [BUILD_DIR [RUNS]]   (defaults: build/ beside this folder, 7 runs)
# tests/blender/blender4.sh's step `bench` runs it in the trixie root's Blender 4.3.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-7}
convert=$build/cli/vellumar-convert
gen=$build/bench/gen_bigtag
for exe in "$convert" "$gen"; do
  [ -x "$exe" ] || { echo "blender.sh: $exe is missing; build first (Release)" >&2; exit 1; }
done
command -v blender >/dev/null || { echo "blender.sh: blender is missing: apt-get install blender" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellumar-blender-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tag=$work/big.scenario_structure_bsp
glb=$work/big.glb
"$gen" "$tag" >/dev/null
"$convert" --glb -o "$glb" "$tag"
mkdir -p "$work/scripts/addons"
ln -s "$root/blender/io_scene_vellumar" "$work/scripts/addons/io_scene_vellumar"

# A system-only PATH, as the add-on's test runs Blender.
in_blender() {
  BLENDER_USER_SCRIPTS=$work/scripts PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout 600 \
    blender -b --factory-startup --python-exit-code 1 \
    --python "$root/bench/blender_bench.py" -- "$convert" "$tag" "$glb" "$1" 2>&1 | grep '^bench: '
}
for _ in $(seq "$runs"); do
  for route in gltf addon split; do in_blender "$route"; done
done | tee "$work/runs"

median() { awk -v r="$1" -v c="$2" '$2 == r { print $c }' "$work/runs" | sort -g |
  awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
importer=$(median gltf 3)
echo "bench: medians of $runs fresh processes, $(blender --version | head -1)"
for route in gltf addon split; do
  seconds=$(median "$route" 3)
  printf '  %-6s %6.2f s  %5.3fx the importer  peak %5d MB\n' "$route" "$seconds" \
    "$(awk -v s="$seconds" -v i="$importer" 'BEGIN { print s / i }')" "$(median "$route" 4)"
done
in_blender compare
