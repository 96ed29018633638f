# shellcheck shell=bash disable=SC2034 # its settings are for the checks that source it
# Sourced by the Windows checks, which tests/windows.cmake registers with ctest in the cross build.
# ctest hands each its settings in the environment: VELLUMAR_SOURCE_DIR, VELLUMAR_WINDOWS_BUILD
# (the cross build), VELLUMAR_LINUX_BUILD (the build whose converter is the yardstick),
# VELLUMAR_WINE (wine's loader) and WINEPREFIX.
set -euo pipefail
root=$VELLUMAR_SOURCE_DIR
win_build=$VELLUMAR_WINDOWS_BUILD
linux_build=$VELLUMAR_LINUX_BUILD
wine=$VELLUMAR_WINE
wineserver=$(dirname "$wine")/wineserver
export WINEPREFIX WINEDEBUG=-all

# The test's own error output, which a failure reaches also from a command whose output is being
# compared. What outlives the test must not hold it: ctest waits for it to close.
exec {test_stderr}>&2
# A command that fails where no check says why ends the test with its own name.
set -o errtrace
trap 'echo "${BASH_SOURCE[0]##*/}, line $LINENO: $BASH_COMMAND failed (status $?)" >&"$test_stderr"' ERR
fail() {
  echo "$*" >&"$test_stderr"
  exit 1
}

# Runs the command after $1 and $2 for at most $1 seconds; past them the test fails, naming what
# it waited for ($2). Otherwise the command's own status.
within() {
  local seconds=$1 what=$2 status=0
  shift 2
  timeout -k 5 "$seconds" "$@" || status=$?
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    fail "waited $seconds s for $what"
  fi
  return "$status"
}

# Polls the command after $1 and $2 until it succeeds, for at most $1 seconds; past them the test
# fails, saying what it waited for ($2).
wait_for() {
  local seconds=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || fail "waited $seconds s for $what"
    sleep 0.2
  done
}

# Runs the command given once the process $1 has gone, however it went: at its timeout ctest kills
# only the test's own shell, which would leave the windows, servers and displays it started
# running. The watcher's id is in $watcher, for ending it when its work is done otherwise.
after_end_of() {
  local pid=$1
  shift
  # shellcheck disable=SC2016 # expanded by the watcher
  setsid bash -c 'while kill -0 "$0" 2>/dev/null; do sleep 0.5; done; "$@"' "$pid" "$@" \
    </dev/null >/dev/null 2>&1 {test_stderr}>&- &
  watcher=$!
}

# A fresh folder for the test's files, named after it; kept after a failure for a look.
work_folder() {
  work="$win_build/windows-checks/$1"
  rm -rf "$work"
  mkdir -p "$work"
}

# A Linux path as the Windows programs take it: wine's drive Z: is the root.
window_path() {
  local p=${1//\//\\}
  echo "Z:$p"
}

need_linux_build() {
  local program
  for program in cli/vellumar-convert bench/gen_bigtag; do
    [ -x "$linux_build/$program" ] ||
      fail "no $linux_build/$program: build the Linux build (scripts/setup.sh) or point VELLUMAR_LINUX_BUILD at one"
  done
}

# Fails unless every relative link of the Markdown pages in the folder $1 (README.md and
# docs/*.md) names a file in it, and every link to a heading, one of that page.
links_resolve() {
  local dir=$1 page link file anchor
  for page in "$dir"/README.md "$dir"/docs/*.md; do
    while read -r link; do
      case $link in http://* | https://* | mailto:*) continue ;; esac
      file=${link%%#*} anchor=
      [[ $link != *'#'* ]] || anchor=${link#*#}
      if [ -n "$file" ] && [ ! -e "$(dirname "$page")/$file" ]; then
        fail "${page#"$dir"/} links to $file, which the package lacks"
      fi
      [ -n "$anchor" ] || continue
      [ -n "$file" ] || file=$(basename "$page")
      # A heading's anchor as Markdown renderers make it: lower case, spaces to hyphens, no
      # punctuation.
      if ! sed -n 's/^#\{1,6\} //p' "$(dirname "$page")/$file" |
        tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g' | grep -qx -F -- "$anchor"; then
        fail "${page#"$dir"/} links to #$anchor, which $file has no heading for"
      fi
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//')
  done
}
