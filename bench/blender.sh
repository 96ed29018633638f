#!/usr/bin/env bash
# Blender's import of the default benchmark tag through the add-on (the converter to a temporary
# GLB, then Blender's glTF importer) against importing the converter's GLB by hand with that
# importer, alternating in one Blender so both meet the same machine; medians.
#
# Usage: bench/blender.sh [BUILD_DIR [RUNS]]   (defaults: build/ beside this folder, 5 runs)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
convert=$build/cli/vellumar-convert
gen=$build/bench/gen_bigtag
for exe in "$convert" "$gen"; do
  [ -x "$exe" ] || { echo "blender.sh: $exe is missing; build first (Release)" >&2; exit 1; }
done
command -v blender >/dev/null || { echo "blender.sh: blender is missing: apt-get install blender" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellumar-blender-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tag=$work/big.scenario_structure_bsp
"$gen" "$tag" >/dev/null
mkdir -p "$work/scripts/addons"
ln -s "$root/blender/io_scene_vellumar" "$work/scripts/addons/io_scene_vellumar"

# A system-only PATH, as the add-on's test runs Blender.
BLENDER_USER_SCRIPTS=$work/scripts PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  blender -b --factory-startup --python-exit-code 1 \
  --python "$root/bench/blender_bench.py" -- "$convert" "$tag" "$runs" 2>&1 |
  grep -E '^(bench|  )'
