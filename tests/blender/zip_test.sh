#!/usr/bin/env bash
# The add-on's archives installed as a user installs them (Preferences > Add-ons > Install...),
# each into user scripts of its own, then enabled, and a tag imported through them: the plain one
# with the converter set in the preferences, the platform one through the converter it holds,
# which the install unpacks without its execute bit.
# Usage: zip_test.sh BLENDER ADDON_ZIP PLATFORM_ZIP CONVERTER SAMPLE
set -euo pipefail
blender=$1 zip=$2 platform_zip=$3 convert=$4 sample=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumar-blender-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Installs ZIP, sets the converter to CONVERTER unless it is empty, and imports the sample.
install_and_import() {
  BLENDER_USER_SCRIPTS="$work/$1" PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout 300 "$blender" -b \
    --factory-startup --python-exit-code 1 --python-expr "
import bpy, sys
zip, converter, sample = sys.argv[-3:]
bpy.ops.preferences.addon_install(filepath=zip)
bpy.ops.preferences.addon_enable(module='io_scene_vellumar')
bpy.context.preferences.addons['io_scene_vellumar'].preferences.converter = converter
bpy.ops.import_scene.vellumar(filepath=sample)
slots = [len(o.material_slots) for o in bpy.data.objects if o.name == 'sample']
assert slots == [4], f'the sample came in as {[o.name for o in bpy.data.objects]}, {slots} slots'
print('the installed add-on imported the sample')
" -- "$2" "$3" "$sample"
}
listing() { (cd "$work/$1/addons" && find . -type f -not -path '*/__pycache__/*' | sort); }
sources=$(printf './io_scene_vellumar/%s\n' __init__.py blender_manifest.toml glb.py mesh.py)

install_and_import plain "$zip" "$convert"
[ "$(listing plain)" = "$sources" ] || { echo "the archive installed: $(listing plain)"; exit 1; }

if PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v vellumar-convert >/dev/null; then
  echo "note: a vellumar-convert is on the system PATH; the add-on's own must come first"
fi
install_and_import platform "$platform_zip" ""
want=$(printf '%s\n' "$sources" ./io_scene_vellumar/bin/vellumar-convert | sort)
[ "$(listing platform)" = "$want" ] ||
  { echo "the archive installed: $(listing platform)"; exit 1; }
[ -x "$work/platform/addons/io_scene_vellumar/bin/vellumar-convert" ] ||
  { echo "the add-on did not run its own converter: it is still not executable"; exit 1; }
echo "the platform archive imported the sample through its own converter"
