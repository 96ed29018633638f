#!/usr/bin/env bash
# Converts the sample (in all four option combinations), the builder cases and the benchmark tag
# to GLB, and the sample and the builder cases to .gltf with its .bin, with the converter, and runs
# the Khronos glTF validator over every file: the test passes only with no error and no warning in
# any of them. The sample's .gltf names hold what a uri must escape.
#
# Usage: tests/gltf/validate.sh CONVERTER GLTF_CASES GEN_BIGTAG SAMPLE
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
convert=$1 cases=$2 gen=$3 sample=$4
if [ ! -d "$here/node_modules/gltf-validator" ]; then
  echo "validate.sh: the glTF validator is not installed; run scripts/setup.sh" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vellumar-gltf.XXXXXX")
trap 'rm -rf "$work"' EXIT
files=()
for flags in "" "--no-normals" "--no-texcoords" "--no-normals --no-texcoords"; do
  out="$work/sample${flags// /}.glb"
  read -ra words <<<"$flags"
  "$convert" "${words[@]}" -o "$out" "$sample"
  text="$work/sample #${flags// /} 100% caf\u00e9.gltf"
  text=$(printf '%b' "$text")
  "$convert" "${words[@]}" -o "$text" "$sample"
  files+=("$out" "$text")
done
while read -r tag flags; do
  read -ra words <<<"$flags"
  "$convert" --glb "${words[@]}" "$tag"
  "$convert" "${words[@]}" -o "${tag%.scenario_structure_bsp}.gltf" "$tag"
  files+=("${tag%.scenario_structure_bsp}.glb" "${tag%.scenario_structure_bsp}.gltf")
done < <("$cases" "$work")
"$gen" "$work/big.scenario_structure_bsp" >/dev/null
"$convert" --glb "$work/big.scenario_structure_bsp"
files+=("$work/big.glb")
node "$here/validate.js" "${files[@]}"
