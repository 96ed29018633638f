#!/usr/bin/env bash
# installer.sh VERSION COMMENTS: the installer as a user meets it, in the windows' prefix on the
# display of windows.display: installed without questions, its registrations read back with reg,
# the window started through the file type and given a drop, upgraded by a newer package, and
# uninstalled to nothing.
# shellcheck source=tests/windows/window-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/window-lib.sh"
version=$1 comments=$2
msi="$win_build/vellumar-$version-win64.msi"
[ -s "$msi" ] || fail "no $msi: its fixture windows.packages makes it"

# The data of value $2 of key $1 ("" for the key's default), as reg prints it.
reg_value() {
  local out
  if [ -z "$2" ]; then
    out=$(within 30 "reg query $1" "$wine" reg query "$1" /ve 2>/dev/null) || return 1
  else
    out=$(within 30 "reg query $1" "$wine" reg query "$1" /v "$2" 2>/dev/null) || return 1
  fi
  printf '%s\n' "$out" | tr -d '\r' | sed -n 's/^    .*    REG_[A-Z_]*    //p;T;q'
}

expect_reg() {
  local got
  got=$(reg_value "$1" "$2") || fail "no ${2:-(Default)} under $1"
  [ "$got" = "$3" ] || fail "$1 ${2:-(Default)}: '$got', not '$3'"
}

expect_no_key() {
  if within 30 "reg query $1" "$wine" reg query "$1" >/dev/null 2>&1; then
    fail "$1 is still in the registry"
  fi
}

# The product code of the package $1, and its packed form, under which Windows Installer keeps it.
product_code() {
  msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'
}
packed_code() {
  local g=${1//[\{\}-]/} out="" i
  for ((i = 7; i >= 0; i--)); do out+=${g:i:1}; done
  for ((i = 11; i >= 8; i--)); do out+=${g:i:1}; done
  for ((i = 15; i >= 12; i--)); do out+=${g:i:1}; done
  for ((i = 16; i < 32; i += 2)); do out+=${g:i+1:1}${g:i:1}; done
  echo "$out"
}

system_path() {
  reg_value 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' PATH
}

start_menu_entry() {
  find "$WINEPREFIX/drive_c" -path '*/Start Menu/Programs/Vellumar.lnk' 2>/dev/null
}

# Each run of msiexec logs into the work folder, which a failure keeps.
msiexec() {
  msiexec_runs=$((${msiexec_runs:-0} + 1))
  within 120 "msiexec $*" "$wine" msiexec "$@" /l*v "$(window_path "$work/msiexec-$msiexec_runs.log")"
}

# Everything the package of product code $1 and version $2 registers.
expect_installed() {
  local code=$1 version=$2 dir="$WINEPREFIX/drive_c/Program Files/Vellumar" f
  for f in vellumar.exe vellumar-convert.exe README.md LICENSE; do
    [ -f "$dir/$f" ] || fail "no $f in Program Files\\Vellumar"
  done
  expect_reg 'HKCR\.scenario_structure_bsp' "" Vellumar.Tag
  expect_reg 'HKCR\.scenario_structure_bsp\OpenWithProgids' Vellumar.Tag ""
  expect_reg 'HKCR\Vellumar.Tag' "" "Structure BSP tag"
  expect_reg 'HKCR\Vellumar.Tag\DefaultIcon' "" '"C:\Program Files\Vellumar\vellumar.exe",0'
  expect_reg 'HKCR\Vellumar.Tag\shell\open\command' "" \
    '"C:\Program Files\Vellumar\vellumar.exe" "%1"'
  # Once, also after an upgrade.
  local entries
  entries=$(tr ';' '\n' <<<"$(system_path)" | grep -c -x -F "C:\\Program Files\\Vellumar\\" || true)
  [ "$entries" = 1 ] || fail "PATH holds the program folder $entries times: $(system_path)"
  local uninstall="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
  expect_reg "$uninstall" DisplayName Vellumar
  expect_reg "$uninstall" DisplayVersion "$version"
  expect_reg "$uninstall" Publisher Vellumar
  expect_reg "$uninstall" InstallLocation "C:\\Program Files\\Vellumar\\"
  expect_reg "$uninstall" HelpLink 'C:\Program Files\Vellumar\README.md'
  expect_reg "$uninstall" URLInfoAbout 'C:\Program Files\Vellumar\README.md'
  expect_reg "$uninstall" Comments "$comments"
  links_resolve "$dir"
  # wine writes no DisplayIcon; Windows takes the icon from the product's registration.
  case "$(reg_value "HKCR\\Installer\\Products\\$(packed_code "$code")" ProductIcon)" in
    *'\vellumar.ico') ;;
    *) fail "the installed product has no icon" ;;
  esac
  [ -n "$(start_menu_entry)" ] || fail "no Start menu entry"
}

expect_removed() {
  local code=$1 path_before=$2
  [ ! -e "$WINEPREFIX/drive_c/Program Files/Vellumar" ] || fail "Program Files\\Vellumar is still there"
  expect_no_key 'HKCR\.scenario_structure_bsp'
  expect_no_key 'HKCR\Vellumar.Tag'
  expect_no_key 'HKLM\Software\Vellumar'
  expect_no_key "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
  expect_no_key "HKCR\\Installer\\Products\\$(packed_code "$code")"
  [ -z "$(start_menu_entry)" ] || fail "the Start menu entry is still there"
  # wine's msiexec leaves the separator it added; the entry itself must be gone.
  local path_after
  path_after=$(system_path)
  while [[ $path_after == *';' ]]; do path_after=${path_after%;}; done
  while [[ $path_before == *';' ]]; do path_before=${path_before%;}; done
  [ "$path_after" = "$path_before" ] ||
    fail "PATH after uninstalling: $path_after; before installing: $path_before"
}

# Windows Installer takes its codes in capitals.
new_guid() {
  echo "{$(tr '[:lower:]' '[:upper:]' </proc/sys/kernel/random/uuid)}"
}

# A copy $1 of the package as a later build of version $2 makes it: product code $3, a package
# code of its own, and the upgrade of versions up to its own.
variant() {
  local upgrade_code tables
  upgrade_code=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^UpgradeCode\t//p')
  tables="$work/tables-$(basename "$1" .msi)"
  mkdir -p "$tables"
  cp "$msi" "$1"
  printf '%s\n' "UpgradeCode	VersionMin	VersionMax	Language	Attributes	Remove	ActionProperty" \
    "s38	S20	S20	S255	i4	S255	s72" \
    "Upgrade	UpgradeCode	VersionMin	VersionMax	Language	Attributes" \
    "$upgrade_code		$2		513		WIX_UPGRADE_DETECTED" \
    "$upgrade_code	$2			2		WIX_DOWNGRADE_DETECTED" >"$tables/Upgrade.idt"
  (cd "$tables" && msibuild "$1" -i Upgrade.idt \
    -q "UPDATE Property SET Value = '$2' WHERE Property = 'ProductVersion'" \
    -q "UPDATE Property SET Value = '$3' WHERE Property = 'ProductCode'")
  msibuild "$1" -s "Vellumar $2" Vellumar "x64;1033" "$(new_guid)"
}

window_begin installer 96
mkdir -p "$work/My Levels"
tag="$work/My Levels/t$(printf '\303\266')wer.scenario_structure_bsp"
other="$work/other.scenario_structure_bsp"
cp "$root/samples/sample.scenario_structure_bsp" "$tag"
"$linux_build/bench/gen_bigtag" --vertices 30 --faces 20 --sections 2 --materials 3 "$other" \
  >/dev/null
code=$(product_code "$msi")
# A package left by an earlier run that failed half-way goes first, and so do the separators
# that wine's uninstall leaves at PATH's end: wine's cmd stops its search at an empty entry.
msiexec /x "$(window_path "$msi")" /qn >/dev/null 2>&1 || true
path_before=$(system_path)
if [[ $path_before == *';' ]]; then
  while [[ $path_before == *';' ]]; do path_before=${path_before%;}; done
  within 30 "reg add PATH" "$wine" reg add \
    'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH \
    /t REG_EXPAND_SZ /d "$path_before" /f >/dev/null
fi

msiexec /i "$(window_path "$msi")" /qn || fail "msiexec /i failed"
expect_installed "$code" "$version"
echo "installed: the files, the tag type and its Open verb, PATH, the uninstall entry with its folder and links, the Start menu"

# A new console finds the converter on PATH.
listed=$(within 60 "vellumar-convert in a new console" "$wine" cmd /c vellumar-convert --list \
  "$(window_path "$other")" | tr -d '\r')
[ "$listed" = "$("$linux_build/cli/vellumar-convert" --list "$other")" ] ||
  fail "vellumar-convert in a new console: $listed"
echo "vellumar-convert runs from a new console"

# A double-click's way: the tag given to the shell, which starts the Open verb's command.
within 60 "wine start of the tag" "$wine" start "$(window_path "$tag")"
window_focus
window_expect_list "$tag"
window_drop "$other"
window_wait_list "$other"
window_exit
echo "opened through the tag type, a path beyond ASCII in a folder with a space; a drop opened another"

# The same package built again (a product code of its own) replaces this one, and so does a
# newer one. Windows Installer compares only the first three parts of a version.
IFS=. read -r major minor patch <<<"$version"
newer_version="$major.$minor.$((patch + 1))" rebuilt="$work/vellumar-rebuilt.msi"
newer="$work/vellumar-newer.msi"
rebuilt_code=$(new_guid) newer_code=$(new_guid)
variant "$rebuilt" "$version" "$rebuilt_code"
variant "$newer" "$newer_version" "$newer_code"
from=$code
for package in "$rebuilt:$version:$rebuilt_code" "$newer:$newer_version:$newer_code"; do
  IFS=: read -r file package_version package_code <<<"$package"
  msiexec /i "$(window_path "$file")" /qn || fail "msiexec /i $file failed"
  expect_installed "$package_code" "$package_version"
  expect_no_key "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$from"
  from=$package_code
done
# An older package is refused while a newer one is installed.
if msiexec /i "$(window_path "$msi")" /qn; then
  fail "version $version installed over $newer_version"
fi
expect_installed "$newer_code" "$newer_version"
expect_no_key "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
echo "the same version rebuilt, then version $newer_version, each replaced the one installed; $version is refused after it"

msiexec /x "$(window_path "$newer")" /qn || fail "msiexec /x failed"
for package in "$code" "$rebuilt_code" "$newer_code"; do
  expect_removed "$package" "$path_before"
done
echo "uninstalled: no file, key, Start menu entry or PATH entry is left"
rm -rf "$work"
