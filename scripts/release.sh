#!/usr/bin/env bash
# Builds every package of the commit checked out (HEAD, as committed: changes not committed are
# left out) into dist/, with SHA256SUMS beside them:
#   vellumar_VERSION_amd64.deb          the Debian package (native build)
#   vellumar-VERSION-win64.msi, .zip    the Windows installer and ZIP (mingw-w64 build)
#   vellumar-web-VERSION.zip            the page (Emscripten build)
#   vellumar-blender-*.zip              the Blender add-on's packages, from both builds
#   vellumar-VERSION.tar.gz             the sources (git archive)
# The same commit gives the same bytes, wherever and whenever it is built (docs/building.md):
# the builds start from `git archive` in folders of their own, dist/.build/, under a fixed umask,
# time zone and locale, with SOURCE_DATE_EPOCH the commit's time and the build folder's path
# mapped out of what the compilers write. With VELLUMAR_DIST_DIR set, that folder is dist/
# (scripts/release-check.sh). Installs what it needs from Debian where it is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dist="${VELLUMAR_DIST_DIR:-$root/dist}"
source "$root/scripts/packages.sh"
# The native build's (setup.sh) and the page's (web.sh) own are installed by them.
install_missing git g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wixl msitools faketime \
  strip-nondeterminism

# Nothing of the builder's shell may reach the packages: CMake takes the compiler, its flags and a
# toolchain from the environment too.
umask 022
export TZ=UTC LC_ALL=C.UTF-8
unset LANGUAGE CC CXX CFLAGS LDFLAGS CMAKE_TOOLCHAIN_FILE
commit=$(git -C "$root" rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
version=$(git -C "$root" show "$commit:CMakeLists.txt" |
  sed -n 's/^project(Vellumar VERSION \([0-9.]*\).*/\1/p')
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "release.sh: changes not committed are left out; building $commit as committed"
fi

work="$dist/.build"
src="$work/vellumar-$version"
rm -rf "$dist"
mkdir -p "$src"
git -C "$root" archive "$commit" | tar -x -C "$src"
# Paths inside the build folders are written relative to it: the sources as vellumar-VERSION/.
export CXXFLAGS="-ffile-prefix-map=$work/="

# zip keeps each file's time, owner and mode, in the order the folder was read; the Debian
# package and the cabinet in the installer are made the same way by cpack and cmake/msi.cmake.
normalize_zip() {
  strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$@"
}

echo "== The Debian package, in $work/linux"
purpose=package VELLUMAR_BUILD_DIR="$work/linux" bash "$src/scripts/setup.sh"
shopt -s nullglob
addons=("$work"/linux/blender/vellumar-blender-*.zip)
shopt -u nullglob
# Before cpack, which puts the add-on into the Debian package.
normalize_zip "${addons[@]}"
(cd "$work/linux" && cpack -G DEB >/dev/null)

echo "== The Windows packages, in $work/windows"
cmake -S "$src" -B "$work/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" -DVELLUMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/windows"
shopt -s nullglob
addons=("$work"/windows/blender/vellumar-blender-*.zip)
shopt -u nullglob
normalize_zip "${addons[@]}"
(cd "$work/windows" && cpack >/dev/null)
normalize_zip "$work/windows/vellumar-$version-win64.zip"

echo "== The page, in $work/web"
VELLUMAR_WEB_BUILD_DIR="$work/web" bash "$src/scripts/web.sh" --build-only
normalize_zip "$work/web/vellumar-web-$version.zip"

cp "$work/linux/vellumar_${version}_$(dpkg --print-architecture).deb" \
  "$work/windows/vellumar-$version-win64.msi" "$work/windows/vellumar-$version-win64.zip" \
  "$work/web/vellumar-web-$version.zip" "$dist/"
# Either build may make an add-on package of the same name; then it must be the same file.
for addon in "$work"/linux/blender/vellumar-blender-*.zip "$work"/windows/blender/vellumar-blender-*.zip; do
  name=$(basename "$addon")
  if [ -e "$dist/$name" ]; then
    cmp -s "$addon" "$dist/$name" || { echo "the two builds made different $name" >&2; exit 1; }
  else
    cp "$addon" "$dist/"
  fi
done
git -C "$root" archive --format=tar.gz --prefix="vellumar-$version/" \
  -o "$dist/vellumar-$version.tar.gz" "$commit"
(cd "$dist" && sha256sum -- *.deb *.msi *.zip *.tar.gz >SHA256SUMS)

echo "== $commit in $dist:"
(cd "$dist" && stat -c '%8s %n' -- *.deb *.msi *.zip *.tar.gz && cat SHA256SUMS)
