#!/usr/bin/env bash
# The release archive and the installer, VERSION being the project's:
#   make VERSION                    cpack's ZIP, MSI and add-on archives in build-windows/ (fixture)
#   zip VERSION                     the ZIP holds the programs, the README, its pages and the
#                                   licence, and every link of those pages opens in it
#   addon VERSION                   the add-on's archives are its package folder, as Blender's
#                                   Preferences install it, the Windows one with the converter in it
#   msi-texts VERSION COMMENTS SHORTCUT
#                                   what Explorer, the Start menu and Settings > Apps show of the
#                                   package, from its own tables
#   msi-actions VERSION             the installed entry's folder and links are set in time
# shellcheck source=tests/windows/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
version=$2
msi="$win_build/vellumar-$version-win64.msi"
zip="$win_build/vellumar-$version-win64.zip"
addon="$win_build/vellumar-blender-$version.zip"
windows_addon="$win_build/vellumar-blender-$version-windows-x64.zip"

# The row of the package's table $1 whose first column is $2, tab-separated.
msi_row() {
  msiinfo export "$msi" "$1" | tr -d '\r' | awk -F'\t' -v key="$2" '$1 == key' | head -1
}

# Fails unless $1, what the package shows as $2, is $3.
expect() {
  [ "$1" = "$3" ] || fail "$2: '$1', not '$3'"
}

case ${1:-} in
  make)
    rm -f "$msi" "$zip" "$addon" "$windows_addon"
    cd "$win_build" || exit
    within 240 cpack cpack >/dev/null
    for package in "$msi" "$zip" "$addon" "$windows_addon"; do
      [ -s "$package" ] || fail "cpack made no $package"
      echo "$(basename "$package"): $(stat -c %s "$package") bytes"
    done
    ;;
  zip)
    listing=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
    folder=$(basename "$zip" .zip)
    want="$folder/LICENSE $folder/README.md $folder/docs/ "
    for doc in "$root"/docs/*; do want+="$folder/docs/$(basename "$doc") "; done
    want+="$folder/vellumar-convert.exe $folder/vellumar.exe "
    [ "$listing" = "$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | tr '\n' ' ')" ] ||
      fail "$zip holds: $listing"
    work_folder zip
    (cd "$work" && cmake -E tar xf "$zip")
    links_resolve "$work/$folder"
    echo "$(basename "$zip"): $listing; every link of its README and pages opens a file or heading in it"
    rm -rf "$work"
    ;;
  addon)
    sources="io_scene_vellumar/__init__.py io_scene_vellumar/glb.py io_scene_vellumar/mesh.py io_scene_vellumar/blender_manifest.toml"
    listing=$(cmake -E tar tf "$addon" | tr '\n' ' ')
    expect "$listing" "$(basename "$addon") holds" "$sources "
    echo "$(basename "$addon"): $listing"
    listing=$(cmake -E tar tf "$windows_addon" | tr '\n' ' ')
    expect "$listing" "$(basename "$windows_addon") holds" \
      "$sources io_scene_vellumar/bin/vellumar-convert.exe "
    echo "$(basename "$windows_addon"): $listing"
    ;;
  msi-texts)
    comments=$3 shortcut=$4
    expect "$(msiinfo suminfo "$msi" | tr -d '\r' | sed -n 's/^Comments: //p')" \
      "the package's comments" "$comments"
    expect "$(msi_row Property ARPCOMMENTS | cut -f2)" ARPCOMMENTS "$comments"
    expect "$(msi_row Shortcut VellumarShortcut | cut -f7)" "the shortcut's description" "$shortcut"
    echo "the package's comments, its entry's and its shortcut's description as CMake has them"
    ;;
  msi-actions)
    # Set after the costing fixes INSTALLDIR and before RegisterProduct writes the entry;
    # windows.installer reads them back from the installed entry.
    for action in SetInstallLocation:ARPINSTALLLOCATION:'[INSTALLDIR]' \
      SetHelpLink:ARPHELPLINK:'[INSTALLDIR]README.md' SetAboutLink:ARPURLINFOABOUT:'[INSTALLDIR]README.md'; do
      IFS=: read -r action property target <<<"$action"
      expect "$(msi_row CustomAction "$action" | cut -f2-4)" "custom action $action" \
        "51	$property	$target"
      sequence=$(msi_row InstallExecuteSequence "$action" | cut -f3)
      if ((sequence <= $(msi_row InstallExecuteSequence CostFinalize | cut -f3) ||
        sequence >= $(msi_row InstallExecuteSequence RegisterProduct | cut -f3))); then
        fail "$action runs at $sequence, outside CostFinalize to RegisterProduct"
      fi
    done
    echo "the entry's folder and links are set between CostFinalize and RegisterProduct"
    ;;
  *) fail "usage: package.sh make | zip | addon | msi-texts | msi-actions VERSION ..." ;;
esac
