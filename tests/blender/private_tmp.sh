#!/usr/bin/env bash
# Runs a Blender test with a TMPDIR of its own, removed afterwards however the test ends, so that
# a failed one (or a Blender that crashed) leaves nothing in the user's TMPDIR; and with a
# deadline below CTest's, so that this cleanup still runs when the test hangs.
# Usage: private_tmp.sh SECONDS COMMAND...
set -uo pipefail
seconds=$1
shift
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vellumar-blender.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp timeout "$seconds" "$@"
