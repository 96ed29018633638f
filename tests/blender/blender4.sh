#!/usr/bin/env bash
# The add-on in Debian 13's Blender 4.3, inside the trixie root scripts/blender4-root.sh makes.
# The root is entered in a mount namespace of its own, so that its mounts (/proc, /sys, a private
# /dev and /tmp, the sources and the build folder) go when the test ends, however it ends, and
# two tests can share the root.
# Usage: blender4.sh SOURCE_DIR BUILD_DIR STEP
#   STEP: source    the add-on from the source folder against Blender's glTF importer
#         validate  `blender --command extension validate` on the add-on's packages, the Windows
#                   one too where build-windows/ (VELLUMAR_WINDOWS_BUILD_DIR) has it
#         extension the Linux package installed as an extension, then the same test through the
#                   converter inside it, with none on PATH
#         bench     not a test: bench/blender.sh in Blender 4.3 (a Release build; RUNS=7)
# Exits 77 (skipped) where the root cannot be had or entered: not root, or no debootstrap.
set -euo pipefail
src=$1 build=$2 step=$3
if [ -z "${VELLUMAR_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "blender4.sh: entering the trixie root takes root" >&2; exit 77; }
  # Made by the test blender4_root, which runs first; a run on its own makes it here.
  root=$(bash "$src/scripts/blender4-root.sh")
  exec timeout 840 unshare --mount --propagation private \
    env VELLUMAR_IN_NAMESPACE="$root" bash "$0" "$@"
fi

root=$VELLUMAR_IN_NAMESPACE
mkdir -p "$root/vellumar/src" "$root/vellumar/build"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=755 tmpfs "$root/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$node"
  mknod -m 666 "$root/dev/$name" c "$major" "$minor"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs tmpfs "$root/dev/shm"
mount -t tmpfs tmpfs "$root/tmp"
mount --bind -o ro "$src" "$root/vellumar/src"
mount --bind -o ro "$build" "$root/vellumar/build"
# The Windows package, where a Windows build (scripts/test-windows.sh's folder) has made one.
windows_build=${VELLUMAR_WINDOWS_BUILD_DIR:-$src/build-windows}
mkdir -p "$root/vellumar/build-windows"
[ -d "$windows_build/blender" ] &&
  mount --bind -o ro "$windows_build" "$root/vellumar/build-windows"

version=$(sed -n 's/^project(Vellumar VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
plain=/vellumar/build/blender/vellumar-blender-$version.zip
linux=/vellumar/build/blender/vellumar-blender-$version-linux-x64.zip
# What runs inside: a clean environment with the root's own PATH, where no vellumar-convert is.
inside() {
  chroot "$root" /usr/bin/env -i HOME=/tmp/home TMPDIR=/tmp LANG=C.UTF-8 ${RUNS:+RUNS=$RUNS} \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# addon_test.py with the given arguments; $scripts, when set, is Blender's user scripts folder.
run_test() {
  inside ${scripts:+BLENDER_USER_SCRIPTS=$scripts} timeout 600 blender -b --factory-startup \
    --python-exit-code 1 --python /vellumar/src/tests/blender/addon_test.py -- "$@"
}
inside mkdir -p /tmp/home
echo "$(inside blender --version | head -1) in $root"

case $step in
  source)
    inside mkdir -p /tmp/scripts/addons
    inside ln -s /vellumar/src/blender/io_scene_vellumar /tmp/scripts/addons/io_scene_vellumar
    scripts=/tmp/scripts run_test io_scene_vellumar /vellumar/build/cli/vellumar-convert \
      /vellumar/build/tests/gltf_cases /vellumar/src/samples/sample.scenario_structure_bsp
    ;;
  validate)
    windows=/vellumar/build-windows/blender/vellumar-blender-$version-windows-x64.zip
    inside test -e "$windows" || windows=
    for zip in "$plain" "$linux" $windows; do
      out=$(inside timeout 300 blender --command extension validate "$zip" 2>&1) ||
        { echo "$out"; exit 1; }
      echo "$out" | tail -1
      grep -q "^Success" <<<"$out" || { echo "$zip: $out"; exit 1; }
    done
    ;;
  extension)
    # install-file exits 0 even when it refuses a package: what arrived is checked.
    inside timeout 300 blender --command extension install-file -r user_default --enable "$linux"
    installed=/tmp/home/.config/blender/4.3/extensions/user_default/io_scene_vellumar
    listing=$(inside sh -c "cd $installed && find . -type f -not -path '*/__pycache__/*' | sort")
    want=$(printf './%s\n' __init__.py bin/vellumar-convert blender_manifest.toml glb.py mesh.py)
    [ "$listing" = "$want" ] || { echo "the package installed: $listing"; exit 1; }
    # Blender 4.3 unpacks the converter without its execute bit; the add-on restores it.
    if inside test -x "$installed/bin/vellumar-convert"; then
      echo "note: the installed converter kept its execute bit"
    fi
    run_test bl_ext.user_default.io_scene_vellumar "" /vellumar/build/tests/gltf_cases \
      /vellumar/src/samples/sample.scenario_structure_bsp
    ;;
  bench)
    inside bash /vellumar/src/bench/blender.sh /vellumar/build "${RUNS:-7}"
    ;;
  *)
    echo "blender4.sh: unknown step $step" >&2
    exit 2
    ;;
esac
