#!/usr/bin/env bash
# Builds the release of HEAD twice (scripts/release.sh), each from a clone of its own in folders
# of different depth, one after the other, under different umasks, time zones and locales, and
# compares the two: the same SHA256SUMS, or diffoscope's account of every file that differs.
# Exits non-zero when they differ. Called by the test suite; it leaves nothing behind unless
# VELLUMAR_RELEASE_CHECK_DIR names a folder to keep both runs in.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/packages.sh"
install_missing git diffoscope

commit=$(git -C "$root" rev-parse HEAD)
if [ -n "${VELLUMAR_RELEASE_CHECK_DIR:-}" ]; then
  work=$VELLUMAR_RELEASE_CHECK_DIR
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/vellumar-release-check.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

# release DIR UMASK TZ LOCALE: a clone of the commit in DIR/vellumar, its release in DIR/dist.
release() {
  local dir=$1
  mkdir -p "$dir"
  git -C "$dir" init -q vellumar
  git -C "$dir/vellumar" fetch -q "$root" "$commit"
  git -C "$dir/vellumar" checkout -q --detach FETCH_HEAD
  echo "== Release of $commit in $dir (umask $2, TZ=$3, LC_ALL=$4)"
  (umask "$2" && TZ=$3 LC_ALL=$4 VELLUMAR_DIST_DIR="$dir/dist" bash "$dir/vellumar/scripts/release.sh")
}
release "$work/one" 0022 UTC C.UTF-8
release "$work/second/run/deeper" 0077 Pacific/Chatham C

one="$work/one/dist" two="$work/second/run/deeper/dist"
if cmp -s "$one/SHA256SUMS" "$two/SHA256SUMS"; then
  echo "Both releases of $commit are the same, file for file:"
  cat "$one/SHA256SUMS"
  exit 0
fi
echo "The two releases of $commit differ:"
diff "$one/SHA256SUMS" "$two/SHA256SUMS" || true
for file in "$one"/*; do
  name=$(basename "$file")
  [ "$name" = SHA256SUMS ] && continue
  cmp -s "$file" "$two/$name" && continue
  diffoscope --text - "$file" "$two/$name" || true
done
exit 1
