#!/usr/bin/env bash
# The desktop entry and the file type as the desktop's own tools read them: the entry passes
# desktop-file-validate, the type file is well-formed XML that update-mime-database compiles
# without a complaint into a type for our glob shown with the entry's icon, and the entry opens
# that very type.
# Usage: desktop_files_test.sh DESKTOP_ENTRY MIME_PACKAGE
set -euo pipefail
entry=$1
package=$2

report=$(desktop-file-validate "$entry" 2>&1) || { echo "$report"; exit 1; }
[ -z "$report" ] || { echo "desktop-file-validate: $report"; exit 1; }

xmllint --noout --nonet "$package"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/mime/packages"
cp "$package" "$dir/mime/packages/vellumar.xml"
# Run as the desktop would find the folder, so that it warns of nothing else.
report=$(XDG_DATA_HOME="$dir" XDG_DATA_DIRS="$dir" update-mime-database "$dir/mime" 2>&1)
[ -z "$report" ] || { echo "update-mime-database: $report"; exit 1; }

type=$(xmllint --xpath 'string(//*[local-name()="mime-type"]/@type)' "$package")
globs=$(grep -v '^#' "$dir/mime/globs2")
[ "$globs" = "50:$type:*.scenario_structure_bsp" ] || { echo "compiled globs: $globs"; exit 1; }
compiled="$dir/mime/$type.xml"
comment=$(xmllint --xpath 'string(//*[local-name()="comment"])' "$compiled")
[ -n "$comment" ] || { echo "$type has no comment"; exit 1; }

icons=$(cat "$dir/mime/icons")
[ "$icons" = "$type:$(sed -n 's/^Icon=//p' "$entry")" ] ||
  { echo "the type's icon is '$icons', not the entry's"; exit 1; }

opens=$(sed -n 's/^MimeType=//p' "$entry")
[ "$opens" = "$type;" ] || { echo "the entry opens '$opens', the type file defines '$type'"; exit 1; }
echo "$entry and $package pass; $type is *.scenario_structure_bsp, \"$comment\""
