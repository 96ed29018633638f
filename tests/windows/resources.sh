#!/usr/bin/env bash
# What Explorer and the loader see of the Windows programs, without running them but for reading
# their version strings:
#   icon ICO SIZE...              the icon holds the PNG pictures of those sizes, in that order
#   picture BMP PNG               the Windows form of a picture is the PNG's
#   imports EXE DLL...            the program imports exactly those DLLs
#   program EXE DESCRIPTION VERSION COPYRIGHT COMMENTS SIZES EXPECTED...
#       its icon (at SIZES, "16 24 ..."), its version strings as Windows' own version functions
#       read them, and its manifest: each EXPECTED is ELEMENT[/@ATTRIBUTE]=VALUE
# shellcheck source=tests/windows/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Fails unless the icon file $1 holds the PNG pictures of the sizes after it, in that order.
icon_is() {
  local ico=$1 sizes i=0 s
  shift
  sizes=$(icotool -l "$ico" | sed -n 's/.*--width=\([0-9]*\) --height=\1 .*/\1/p' | tr '\n' ' ')
  [ "$sizes" = "$* " ] || fail "$ico holds the sizes ${sizes% }, not $*"
  for s in "$@"; do
    [ "$(compare -metric AE "${ico}[$i]" "$root/app/resources/icon-$s.png" null: 2>&1)" = 0 ] ||
      fail "$ico differs from icon-$s.png: run app/resources/make-images.sh"
    i=$((i + 1))
  done
}

case ${1:-} in
  icon)
    shift
    icon_is "$@"
    ;;
  picture)
    [ "$(compare -metric AE "$2" "$3" null: 2>&1)" = 0 ] ||
      fail "$2 differs from $3: run app/resources/make-images.sh"
    ;;
  imports)
    exe=$2
    shift 2
    dlls=$(x86_64-w64-mingw32-objdump -p "$exe" |
      sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
    [ "$dlls" = "$* " ] || fail "$(basename "$exe") imports $dlls, not $*"
    echo "$(basename "$exe") imports $dlls"
    ;;
  program)
    exe=$2 description=$3 version=$4 copyright=$5 comments=$6
    read -ra sizes <<<"$7"
    shift 7
    work_folder "resources-$(basename "$exe")"
    wrestool -x --type=14 "$exe" >"$work/program.ico"
    icon_is "$work/program.ico" "${sizes[@]}"
    want=$(printf '%s\n' "CompanyName=Vellumar" "FileDescription=$description" \
      "FileVersion=$version" "LegalCopyright=$copyright" "ProductName=Vellumar" \
      "ProductVersion=$version" "Comments=$comments")
    got=$(within 60 "version_probe.exe" "$wine" "$win_build/tests/version_probe.exe" \
      "$(window_path "$exe")" | tr -d '\r')
    [ "$got" = "$want" ] ||
      fail "$(printf '%s has the version strings\n%s\nnot\n%s' "$exe" "$got" "$want")"
    wrestool -x --raw --type=24 "$exe" >"$work/manifest.xml"
    for expected in "$@"; do
      path=${expected%%=*} value=${expected#*=}
      element=${path%%/*} rest=
      [ "$element" = "$path" ] || rest=/${path#*/}
      got=$(xmllint --xpath "string(//*[local-name()='$element']$rest)" "$work/manifest.xml")
      [ "$got" = "$value" ] || fail "$(basename "$exe")'s manifest: $path is '$got', not '$value'"
    done
    echo "$(basename "$exe"): the icon at ${sizes[*]} pixels, \"$description\" $version by Vellumar, $copyright; the manifest: $*"
    rm -rf "$work"
    ;;
  *) fail "usage: resources.sh icon | picture | imports | program ..." ;;
esac
