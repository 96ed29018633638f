#!/usr/bin/env bash
# The Debian package: made once by cpack (make), then its file list and computed dependencies
# (contents), the converter taken out of it at work (converter), and its removal (purge).
# Usage: package_test.sh make BUILD_DIR PACKAGE_DIR
#        package_test.sh contents PACKAGE_DIR VERSION
#        package_test.sh converter PACKAGE_DIR VERSION SAMPLE_TAG BUILT_CONVERTER
#        package_test.sh purge PACKAGE_DIR VERSION
set -euo pipefail
step=$1

if [ "$step" = make ]; then
  build=$2
  dir=$3
  rm -rf "$dir"
  log=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir" 2>&1) || { echo "$log"; exit 1; }
  ls "$dir"/*.deb
  exit 0
fi

dir=$2
version=$3
deb="$dir/vellumar_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no $deb"; ls "$dir"; exit 1; }

if [ "$step" = contents ]; then
  status=0
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3)
  expected=$(sort -k3 <<LIST
-rwxr-xr-x root/root ./usr/bin/vellumar
-rwxr-xr-x root/root ./usr/bin/vellumar-convert
-rw-r--r-- root/root ./usr/share/applications/vellumar.desktop
-rw-r--r-- root/root ./usr/share/blender/scripts/addons/io_scene_vellumar/__init__.py
-rw-r--r-- root/root ./usr/share/blender/scripts/addons/io_scene_vellumar/blender_manifest.toml
-rw-r--r-- root/root ./usr/share/blender/scripts/addons/io_scene_vellumar/glb.py
-rw-r--r-- root/root ./usr/share/blender/scripts/addons/io_scene_vellumar/mesh.py
-rw-r--r-- root/root ./usr/share/doc/vellumar/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/16x16/apps/vellumar.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/24x24/apps/vellumar.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/vellumar.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/vellumar.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/vellumar.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/64x64/apps/vellumar.png
-rw-r--r-- root/root ./usr/share/man/man1/vellumar-convert.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/vellumar.1.gz
-rw-r--r-- root/root ./usr/share/mime/packages/vellumar.xml
-rw-r--r-- root/root ./usr/share/vellumar/vellumar-blender-$version.zip
LIST
)
  if [ "$files" != "$expected" ]; then
    echo "the package holds:"
    diff <(echo "$expected") <(echo "$files") || true
    status=1
  fi

  # dpkg-shlibdeps gives each library's package with the least version the programs need.
  depends=$(dpkg-deb -f "$deb" Depends | sed 's/, /\n/g')
  for library in libc6 libgcc-s1 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6; do
    grep -q "^$library (>= " <<<"$depends" ||
      { echo "Depends has no computed $library: $depends"; status=1; }
  done
  # Debian's Blender brings no numpy, which the add-on needs.
  [ "$(dpkg-deb -f "$deb" Recommends)" = python3-numpy ] ||
    { echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"; status=1; }
  [ "$status" -eq 0 ] && echo "$deb: files and Depends as expected: $(dpkg-deb -f "$deb" Depends)"
  exit "$status"
fi

if [ "$step" = converter ]; then
  sample=$4
  built=$5
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  dpkg-deb -x "$deb" "$root"
  "$root/usr/bin/vellumar-convert" -o "$root/packaged.obj" "$sample"
  "$built" -o "$root/built.obj" "$sample"
  cmp "$root/built.obj" "$root/packaged.obj"
  [ -s "$root/packaged.obj" ] || { echo "empty OBJ"; exit 1; }
  LC_ALL=C.UTF-8 man -E ascii -l "$root/usr/share/man/man1/vellumar-convert.1.gz" |
    grep -q '^NAME$' || { echo "the packaged manual page does not show"; exit 1; }
  echo "the packaged converter writes the built converter's $(stat -c %s "$root/packaged.obj") bytes"
  exit 0
fi

if [ "$step" = purge ]; then
  # Installed into a root of its own (dpkg runs the maintainer scripts there without chrooting),
  # given the byte code Blender leaves beside the add-on once root has run it, then purged as
  # `apt-get purge` purges: nothing of it may stay.
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  dpkg_here=(timeout 120 dpkg --root="$root" --force-script-chrootless --force-depends
             --force-not-root --log=/dev/null)
  # Its dependencies are not in that root: dpkg says so, and installs it all the same.
  log=$("${dpkg_here[@]}" -i "$deb" 2>&1) || { echo "$log"; exit 1; }
  addon=$root/usr/share/blender/scripts/addons/io_scene_vellumar
  [ -f "$addon/__init__.py" ] || { echo "the package put no add-on in $addon"; exit 1; }
  mkdir "$addon/__pycache__"
  touch "$addon/__pycache__/__init__.cpython-311.pyc"
  log=$("${dpkg_here[@]}" --purge vellumar 2>&1) || { echo "$log"; exit 1; }
  left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/lib" \
    -not -path "$root/var/lib/dpkg" -not -path "$root/var/lib/dpkg/*" | sort)
  [ -z "$left" ] || { echo "left after purging: $left"; exit 1; }
  echo "purged, nothing of the package is left, not even the add-on's byte code"
  exit 0
fi

echo "unknown step $step"
exit 2
