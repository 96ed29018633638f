#!/usr/bin/env bash
# Builds Vellumar and starts the window. Without a display it converts the shipped sample tag with
# vellumar-convert instead and says where the OBJ went.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Only what the two programs need: a first run neither installs nor builds the tests and
# benchmarks.
purpose=run
targets=(vellumar vellumar-convert)
source "$root/scripts/setup.sh"

if [ -x "$build/app/vellumar" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$build/app/vellumar"
fi

[ -x "$build/app/vellumar" ] && echo "No display is available, so the window cannot open; converting the sample tag instead."
out="$build/sample.obj"
"$build/cli/vellumar-convert" -o "$out" "$root/samples/sample.scenario_structure_bsp"
echo "Converted samples/sample.scenario_structure_bsp to $out"
