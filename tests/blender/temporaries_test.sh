#!/usr/bin/env bash
# A Blender test that fails, run as tests/blender.cmake runs them, leaves nothing in TMPDIR,
# though Blender itself leaves its session folder there when a script fails.
# Usage: temporaries_test.sh BLENDER
set -uo pipefail
blender=$1
user_tmp=$(mktemp -d)
trap 'rm -rf "$user_tmp"' EXIT
TMPDIR=$user_tmp bash "$(dirname "$0")/private_tmp.sh" 100 "$blender" -b --factory-startup \
  --python-exit-code 1 --python-expr "raise RuntimeError('a failing test')" >/dev/null 2>&1
status=$?
[ "$status" -eq 1 ] || { echo "the failing Blender exited with $status"; exit 1; }
left=$(ls -A "$user_tmp")
[ -z "$left" ] || { echo "left behind in TMPDIR: $left"; exit 1; }
echo "a failed Blender test left TMPDIR empty"
