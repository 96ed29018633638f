#!/usr/bin/env bash
# wine.sh LOADER PREFIX PROGRAM [ARG...]: runs a Windows program under wine in the build's own
# prefix, which is made on first use. ctest runs the test programs through it, and so does the
# build when it lists their tests, so that neither touches the user's own prefix.
set -euo pipefail
wine=$1
export WINEPREFIX=$2 WINEDEBUG=-all
shift 2
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # Several test programs may start at once; one makes the prefix, the others wait for it.
  # shellcheck disable=SC2016 # expanded by the shell that holds the lock
  flock "$WINEPREFIX" bash -c '[ -f "$WINEPREFIX/system.reg" ] || "$0" wineboot --init' "$wine" \
    >/dev/null 2>&1
fi
exec "$wine" "$@"
