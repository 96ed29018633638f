#!/usr/bin/env bash
# The add-on's archive installed as a user installs it (Preferences > Add-ons > Install...), into
# user scripts of its own, then enabled, and a tag imported through it.
# Usage: zip_test.sh BLENDER ADDON_ZIP CONVERTER SAMPLE
set -euo pipefail
blender=$1 zip=$2 convert=$3 sample=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumar-blender-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
export BLENDER_USER_SCRIPTS="$work/scripts"
PATH=/usr/sbin:/usr/bin:/sbin:/bin "$blender" -b --factory-startup --python-exit-code 1 \
  --python-expr "
import bpy, sys
bpy.ops.preferences.addon_install(filepath=sys.argv[-3])
bpy.ops.preferences.addon_enable(module='io_scene_vellumar')
bpy.context.preferences.addons['io_scene_vellumar'].preferences.converter = sys.argv[-2]
bpy.ops.import_scene.vellumar(filepath=sys.argv[-1])
slots = [len(o.material_slots) for o in bpy.data.objects if o.name == 'sample']
assert slots == [4], f'the sample came in as {[o.name for o in bpy.data.objects]}, {slots} slots'
print('the installed add-on imported the sample')
" -- "$zip" "$convert" "$sample"
installed=$(cd "$BLENDER_USER_SCRIPTS/addons" && find . -type f -not -path '*/__pycache__/*' | sort)
want=$(printf './io_scene_vellumar/%s\n' __init__.py blender_manifest.toml glb.py mesh.py)
[ "$installed" = "$want" ] ||
  { echo "the archive installed: $installed"; exit 1; }
