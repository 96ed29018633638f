#!/usr/bin/env bash
# Sourced by setup.sh and test-windows.sh.

# Installs those of the Debian packages named that are not installed yet, with sudo unless root.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  local -x DEBIAN_FRONTEND=noninteractive
  # Both wait for another apt or dpkg (an unattended upgrade, say) to finish instead of failing.
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
}
