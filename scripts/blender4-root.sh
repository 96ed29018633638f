#!/usr/bin/env bash
# Makes, once per machine, a Debian 13 (trixie) root holding its Blender 4.3 and numpy, for the
# add-on's tests in a Blender 4; later runs reuse it. It lives outside the clone, so that a fresh
# clone on the same machine (CI's) finds it, and it is made anew where it is missing or was left
# half made. Prints the root's path.
#
# Usage: scripts/blender4-root.sh   (VELLUMAR_BLENDER4_ROOT overrides the place)
# Exits 77 where it cannot be made: not root, or no debootstrap.
set -euo pipefail
root=${VELLUMAR_BLENDER4_ROOT:-/var/cache/vellumar/trixie-blender}
# The root is complete once this file is in it: it is written last.
done_mark=$root/.vellumar-complete

if [ ! -e "$done_mark" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "blender4-root.sh: making the root takes root" >&2; exit 77; }
  command -v debootstrap >/dev/null ||
    { echo "blender4-root.sh: apt-get install debootstrap" >&2; exit 77; }
  mkdir -p "$(dirname "$root")"
  # Two test runs at once make it once: the second waits, for at most half an hour.
  exec 9>"$root.lock"
  flock -w 1800 9 ||
    { echo "blender4-root.sh: another run has held $root.lock for 30 minutes" >&2; exit 1; }
  if [ ! -e "$done_mark" ]; then
    partial=$root.partial
    start=$(date +%s)
    rm -rf "$partial"
    timeout 1200 debootstrap --variant=minbase trixie "$partial" http://deb.debian.org/debian >&2
    # apt's maintainer scripts want /proc and a /dev; the mounts go again whatever happens.
    mount -t proc proc "$partial/proc"
    mount --bind /dev "$partial/dev"
    trap 'umount "$partial/dev" "$partial/proc" 2>/dev/null || true' EXIT
    timeout 1200 chroot "$partial" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends blender python3-numpy >&2
    chroot "$partial" apt-get clean
    # What a full system has: Blender asks it for the mounted file systems.
    ln -s ../proc/self/mounts "$partial/etc/mtab"
    umount "$partial/dev" "$partial/proc"
    trap - EXIT
    rm -rf "$root"
    mv "$partial" "$root"
    echo "made in $(($(date +%s) - start)) s" >"$done_mark"
    echo "blender4-root.sh: $root $(cat "$done_mark")" >&2
  fi
fi
echo "$root"
