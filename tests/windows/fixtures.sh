#!/usr/bin/env bash
# The fixtures of the Windows checks (tests/windows.cmake):
#   prefix-end      waits for the wine server of the checks' prefix to end once they are done
#   display-start   starts an Xvfb display for the windows, with a prefix of its own
#   display-stop    ends it and everything running on it
# The display's number and its Xvfb's id are kept in build-windows/display/.
# shellcheck source=tests/windows/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
state=$win_build/display
window_prefix=$win_build/wine-window

gone() {
  ! kill -0 "$1" 2>/dev/null
}

# Ends the windows' prefix's programs and server, then the display. Run by display-stop, or by
# the watcher that display-start leaves behind should ctest end without it ($1 = watched).
display_stop() {
  local pid
  if [ "${1:-}" != watched ] && [ -f "$state/watcher" ]; then
    kill "$(cat "$state/watcher")" 2>/dev/null || true
  fi
  WINEPREFIX=$window_prefix within 30 "the windows' wine server to end" "$wineserver" -k 2>/dev/null ||
    true
  if [ -f "$state/xvfb" ]; then
    pid=$(cat "$state/xvfb")
    kill "$pid" 2>/dev/null || true
    wait_for 10 "Xvfb ($pid) to end" gone "$pid"
  fi
  rm -rf "$state"
}

case ${1:-} in
  prefix-end)
    within 60 "the wine server of $WINEPREFIX to end after the last check" "$wineserver" -w
    ;;
  display-start)
    display_stop
    mkdir -p "$state"
    # The windows' prefix has a server of its own, which starts with the display, while the
    # converter's checks run beside them headless in theirs; and the window checks may change its
    # DPI and install the package. The programs and libraries, which nothing writes, are shared
    # with the converter's prefix as hard links; the registry is its own.
    if [ ! -f "$window_prefix/system.reg" ]; then
      rm -rf "$window_prefix"
      cp -al "$WINEPREFIX" "$window_prefix"
      for reg in "$window_prefix"/*.reg; do cp --remove-destination "$WINEPREFIX/${reg##*/}" "$reg"; done
    fi
    # Tall enough for the window at 200 %.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$state/number" \
      </dev/null >/dev/null 2>"$state/xvfb.log" {test_stderr}>&- &
    echo $! >"$state/xvfb"
    # The display lasts as long as the ctest run that started it.
    after_end_of "$PPID" bash "${BASH_SOURCE[0]}" display-watched
    echo "$watcher" >"$state/watcher"
    wait_for 20 "Xvfb to take a display number" test -s "$state/number"
    echo "display :$(cat "$state/number"), prefix $window_prefix"
    ;;
  display-stop) display_stop ;;
  display-watched) display_stop watched ;;
  *) fail "usage: fixtures.sh prefix-end | display-start | display-stop" ;;
esac
