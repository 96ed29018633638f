#!/usr/bin/env bash
# The Windows converter under wine, started by a Unix shell whose ">>" points its standard output
# at the tag: wine hands the program a handle made of the shell's descriptor, which knows its file
# but names no volume. The converter must refuse it before a byte is written and leave the tag as
# it was, as it does on Linux, while output appended to a copy of the tag, or piped, is taken.
# Usage: unix_redirect_test.sh CONVERTER.exe TAG WINE...   (WINE: the command that runs a program
# under wine, with its arguments)
set -euo pipefail
converter=$1 sample=$2
wine=("${@:3}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$sample" t.tag
cp "$sample" copy.tag

status=0
# shellcheck disable=SC2094 # writing to the file it reads is the case refused
"${wine[@]}" "$converter" -o - t.tag >>t.tag 2>err || status=$?
[ "$status" = 1 ] || { echo "appended to the tag: status $status, not 1"; cat err; exit 1; }
want="vellumar-convert: t.tag: error 75: Cannot write standard output: it is the tag being converted"
[ "$(cat err)" = "$want" ] || { echo "appended to the tag: '$(cat err)', not '$want'"; exit 1; }
cmp t.tag "$sample" || { echo "the tag was changed"; exit 1; }

"${wine[@]}" "$converter" -o - t.tag >>copy.tag 2>err || { echo "appended to a copy:"; cat err; exit 1; }
"${wine[@]}" "$converter" -o - t.tag >obj
# A pipe has no file behind it, whatever number wine gives it.
"${wine[@]}" "$converter" -o - t.tag | cmp - obj || { echo "not written to a pipe"; exit 1; }
cat "$sample" obj | cmp - copy.tag || { echo "the copy does not end in the OBJ"; exit 1; }
echo "refused onto the tag, taken onto a copy of it and into a pipe"
