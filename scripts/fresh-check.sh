#!/usr/bin/env bash
# Tries the README's commands as a new user would: makes a bare Debian 12 root with debootstrap,
# adds git, clones this repository's HEAD into it and runs `bash scripts/run.sh`, then
# `bash scripts/test.sh`, then `CI=true bash .ci/run`, each from a fresh clone, and prints how
# long each took. Needs root and Debian's mirror; not part of the test suite (it takes long and
# downloads everything the setup installs).
#
# Usage: bash scripts/fresh-check.sh [DIR]   (default: a new folder under ${TMPDIR:-/tmp})
#        steps="test ci" bash scripts/fresh-check.sh DIR   runs only those steps, in a root made
#        before (a root is bare only until its first run)
# The root is left in DIR for a look afterwards; `rm -rf DIR` once its mounts are gone (the
# script unmounts them when it ends, however it ends).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fresh-check.sh: needs root (debootstrap, chroot, mount)" >&2; exit 2; }
dir=${1:-$(mktemp -d "${TMPDIR:-/tmp}/vellumar-fresh.XXXXXX")}
command -v debootstrap >/dev/null || apt-get install -y -q --no-install-recommends debootstrap

if [ ! -x "$dir/usr/bin/apt-get" ]; then
  echo "== debootstrap --variant=minbase bookworm $dir"
  debootstrap --variant=minbase bookworm "$dir" http://deb.debian.org/debian >"$dir.debootstrap.log" 2>&1 ||
    { tail -20 "$dir.debootstrap.log" >&2; exit 1; }
fi

mounts=()
unmount_all() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
}
trap unmount_all EXIT
bind() {
  mkdir -p "$dir$1"
  mount "${@:2}" "$dir$1"
  mounts+=("$dir$1")
}
# A machine's / is a mount point, which the tests that mount file systems of their own rely on.
bind "" --bind "$dir"
bind /proc -t proc proc
bind /sys -t sysfs sysfs
# A private /dev with the devices programs expect, not the host's.
bind /dev -t tmpfs -o mode=755 tmpfs
for node in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
  read -r name type major minor <<<"$node"
  mknod -m 666 "$dir/dev/$name" "$type" "$major" "$minor"
done
# The tests that mount an ext4 image of their own need loop devices, as a machine has them.
mknod -m 660 "$dir/dev/loop-control" c 10 237
for n in 0 1 2 3 4 5 6 7; do mknod -m 660 "$dir/dev/loop$n" b 7 "$n"; done
bind /dev/pts -t devpts -o newinstance,ptmxmode=0666 devpts
ln -sf pts/ptmx "$dir/dev/ptmx"
bind /dev/shm -t tmpfs -o mode=1777 tmpfs
ln -sf /proc/self/fd "$dir/dev/fd"
for n in 0 1 2; do ln -sf "/proc/self/fd/$n" "$dir/dev/$(printf 'stdin\nstdout\nstderr' | sed -n "$((n + 1))p")"; done
cp /etc/resolv.conf "$dir/etc/resolv.conf"

# The root is a machine of this network: it trusts the certificate authorities the host was given
# locally (a proxy's, say), and node is told of them as the host's node is.
env=(HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
[ -n "${NODE_EXTRA_CA_CERTS:-}" ] && env+=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
in_root() { chroot "$dir" /usr/bin/env -i "${env[@]}" "$@"; }
mkdir -p "$dir/etc/ssl/certs"
[ -f "$dir/etc/ssl/certs/ca-certificates.crt" ] || cp /etc/ssl/certs/ca-certificates.crt "$dir/etc/ssl/certs/"
in_root apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends git ca-certificates >/dev/null
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$dir/usr/local/share/ca-certificates/"
  in_root update-ca-certificates >/dev/null
fi

commit=$(git -C "$root" rev-parse HEAD)
rm -rf "$dir/src.git"
git clone -q --bare "$root" "$dir/src.git"
step() {
  local name=$1 start
  shift
  rm -rf "$dir/work/$name"
  in_root git clone -q /src.git "/work/$name"
  in_root git -C "/work/$name" checkout -q "$commit"
  echo "== $name: $*"
  start=$(date +%s)
  if in_root bash -c "cd /work/$name && $*" >"$dir/$name.log" 2>&1 </dev/null; then
    echo "   passed in $(($(date +%s) - start)) s (log: $dir/$name.log)"
  else
    echo "   FAILED after $(($(date +%s) - start)) s; the log's end:" >&2
    tail -40 "$dir/$name.log" >&2
    return 1
  fi
}
steps=${steps:-run test ci}
[[ " $steps " != *" run "* ]] || step run "bash scripts/run.sh"
[[ " $steps " != *" test "* ]] || step test "bash scripts/test.sh"
[[ " $steps " != *" ci "* ]] || step ci "CI=true bash .ci/run"
echo "All three passed on a bare Debian 12 root in $dir."
