# shellcheck shell=bash
# Sourced by the window checks (window.sh, installer.sh): the window driven as a user drives it,
# by xdotool's keyboard on vellumar.exe under wine, on the display of the fixture windows.display
# in the windows' own prefix. Xvfb has no window manager, so the windows have no frames and get
# the focus from xdotool.
# shellcheck source=tests/windows/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_linux_build
state=$win_build/display
[ -s "$state/number" ] || fail "no display: its fixture windows.display starts it"
DISPLAY=":$(cat "$state/number")"
WINEPREFIX=$win_build/wine-window
export DISPLAY WINEPREFIX
window_pid=

# On any way out, a failed check included: the window and every wine process on the display end,
# with the prefix's server, which saves the registry as it goes.
window_cleanup() {
  kill "$watcher" 2>/dev/null || true
  [ -z "$window_pid" ] || kill "$window_pid" 2>/dev/null || true
  timeout 30 "$wineserver" -k 2>/dev/null || true
  timeout 30 "$wineserver" -w || true
}

# Takes the display for the test $1 at $2 DPI, with a fresh work folder ($work).
window_begin() {
  # ctest gives the display to one test at a time (RESOURCE_LOCK); a test killed at its timeout
  # keeps it until its watcher has ended what it left running.
  exec {display_lock}>"$state/lock"
  flock -w 30 "$display_lock" || fail "waited 30 s for the check before to leave the display"
  # A program started while the server of the check before is still going down fails at once.
  within 30 "the wine server of the check before to end" "$wineserver" -w
  after_end_of $$ "$wineserver" -k
  trap window_cleanup EXIT
  work_folder "window-$1"
  within 30 "reg to set $2 DPI" "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels \
    /t REG_DWORD /d "$2" /f >>"$work/wine.log" 2>&1 || fail "reg could not set $2 DPI: $(cat "$work/wine.log")"
}

# The ids of the visible windows titled exactly $1 (the main window and the error box share one).
window_ids() {
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true
}

# Waits until $2 windows titled $1 are visible; wine draws its dialogs in a second or two.
window_count() {
  local title=$1 want=$2 i
  for ((i = 0; i < 120; i++)); do
    [ "$(window_ids "$title" | wc -l)" = "$want" ] && return 0
    sleep 0.25
  done
  fail "after 30 s, $(window_ids "$title" | wc -l) windows titled '$title', not $want"
}

# Starts the window, with the arguments given, and gives it the keyboard; the focus is on Check2.
window_start() {
  "$wine" "$win_build/winapp/vellumar.exe" "$@" 2>>"$work/wine.log" &
  window_pid=$!
  window_focus
}

# Waits for the one window titled Vellumar and gives it the keyboard.
window_focus() {
  window_count Vellumar 1
  within 30 "the window to take the focus" xdotool windowfocus --sync "$(window_ids Vellumar)"
}

# The material list of the running window, one name a line, and the converter's list of $1.
window_list() {
  within 30 "window_probe.exe to read the list" "$wine" "$win_build/tests/window_probe.exe" list |
    tr -d '\r'
}
window_expect_list() {
  local want got
  want=$("$linux_build/cli/vellumar-convert" --list "$1")
  got=$(window_list)
  [ "$got" = "$want" ] ||
    fail "$(printf 'the list shows:\n%s\nnot the names of %s:\n%s' "$got" "$1" "$want")"
}

# Waits until the list shows the names of $1: a drop is handled once the window has taken it.
window_wait_list() {
  local want i
  want=$("$linux_build/cli/vellumar-convert" --list "$1")
  for ((i = 0; i < 40; i++)); do
    [ "$(window_list)" = "$want" ] && return 0
    sleep 0.25
  done
  window_expect_list "$1"
}

# Drops the files given on the window, as Explorer does.
window_drop() {
  local files=() f
  for f in "$@"; do files+=("$(window_path "$f")"); done
  within 30 "window_probe.exe to drop ${*##*/}" "$wine" "$win_build/tests/window_probe.exe" drop \
    "${files[@]}"
}

# Answers the file dialog titled $1 with the path $2, typed into its name box.
window_answer() {
  window_count "$1" 1
  xdotool type --delay 15 "$(window_path "$2")"
  xdotool key Return
  window_count "$1" 0
}

# File > Open... with the tag at $1.
window_open() {
  xdotool key alt+f o
  window_answer "Open BSP Tag" "$1"
}

# From Check1, Tab past List1 to Convert!, press it and save as $1, then waits for $2.
window_convert() {
  xdotool key Tab Tab space
  window_answer "Save Mesh" "$1"
  window_wait_file "$2"
}

# Waits for the file $1, which Convert! writes once its dialog has closed.
window_wait_file() {
  wait_for 30 "Convert! to write $1" test -e "$1"
}

# Waits for the error box over the window, answers it with Enter and gives the window the
# keyboard again. The box is the newer of the two windows titled Vellumar.
window_acknowledge() {
  window_count Vellumar 2
  within 30 "the error box to take the focus" \
    xdotool windowfocus --sync "$(window_ids Vellumar | sort -n | tail -1)"
  xdotool key Return
  window_focus
}

# File > Exit must end the program, with status 0; started by another program (wine's start),
# its window must go.
window_exit() {
  xdotool key alt+f x
  if [ -z "$window_pid" ]; then
    window_count Vellumar 0
    return
  fi
  local i status=0
  for ((i = 0; i < 120; i++)); do
    if ! kill -0 "$window_pid" 2>/dev/null; then
      wait "$window_pid" || status=$?
      window_pid=
      [ "$status" = 0 ] || fail "vellumar.exe ended with status $status"
      return 0
    fi
    sleep 0.25
  done
  fail "30 s after File > Exit vellumar.exe still runs"
}

# The converter's output for the tag $1 with the options after it, to $2.
window_reference() {
  local tag=$1 out=$2
  shift 2
  within 60 "vellumar-convert.exe" "$wine" "$win_build/cli/vellumar-convert.exe" \
    -o "$(window_path "$out")" "$@" "$(window_path "$tag")"
}
