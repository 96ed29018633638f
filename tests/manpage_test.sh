#!/usr/bin/env bash
# A manual page as man shows it: no formatter warning and the usual sections; given the program,
# every option that its --help prints is described under OPTIONS and named in the SYNOPSIS by one
# of its spellings, so that the page and the program cannot drift apart.
# Usage: manpage_test.sh PAGE [PROGRAM]
set -euo pipefail
page=$1
program=${2:-}
render() { LC_ALL=C.UTF-8 MANWIDTH=80 man -E ascii "$@" -l "$page"; }

warnings=$(render --warnings 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
text=$(render)

status=0
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES FILES; do
  grep -qx "$section" <<<"$text" || { echo "no section $section"; status=1; }
done

if [ -n "$program" ]; then
  # The paragraphs of OPTIONS begin, indented by 7, with the option or a list of its spellings.
  heads=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$text" | grep -E '^ {7}-' || true)
  options=$("$program" --help | grep -oE '(^|[[:space:]])--?[a-z][a-z-]*' | sed 's/^[[:space:]]*//' |
    sort -u)
  [ -n "$options" ] || { echo "$program --help printed no option"; exit 1; }
  for option in $options; do
    grep -qE "^ {7}(-[^ ,]*( [A-Z]+)?, )*$option( |,|$)" <<<"$heads" ||
      { echo "$option is not described under OPTIONS"; status=1; }
  done
  synopsis=$(sed -n '/^SYNOPSIS$/,/^[A-Z]/p' <<<"$text")
  # The help's option lines: two spaces, then the spellings, each with its argument, by commas.
  while IFS= read -r spellings; do
    named=
    for spelling in ${spellings//,/ }; do
      [[ $spelling == -* ]] || continue
      grep -qE -- "(^|[[ |])$spelling([] |]|$)" <<<"$synopsis" && named=yes
    done
    [ -n "$named" ] || { echo "$spellings is not in the SYNOPSIS"; status=1; }
  done < <("$program" --help | sed -n 's/^  \(-[^ ,]*\( [A-Z][A-Z]*\)\{0,1\}\(, -[^ ,]*\( [A-Z][A-Z]*\)\{0,1\}\)*\)\( .*\)\{0,1\}$/\1/p')
fi
[ "$status" -eq 0 ] && echo "$page: sections present${program:+, every option of $program --help described and in the SYNOPSIS}"
exit "$status"
