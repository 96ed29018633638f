#!/usr/bin/env bash
# The Windows converter against the Linux one:
#   tags NAME                writes the folder of tags NAME into build-windows/compare-tags/:
#                            sample (the sample), big (the benchmark's 68 MB tag) or damaged
#                            (the sample cut short and with bytes set to all ones)
#   run NAME TAGS [OPTION...] converts every tag of TAGS with both programs and the options, each
#                            in a copy of the folder of its own, and fails on any difference
# shellcheck source=tests/windows/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_linux_build
tags_root=$win_build/compare-tags

case ${1:-} in
  tags)
    tags=$tags_root/$2
    rm -rf "$tags"
    mkdir -p "$tags"
    sample=$root/samples/sample.scenario_structure_bsp
    case $2 in
      sample) cp "$sample" "$tags/" ;;
      big) "$linux_build/bench/gen_bigtag" "$tags/big.scenario_structure_bsp" >/dev/null ;;
      damaged)
        # Cut short at many lengths, and with each byte of the first 2 KB, where the fields that
        # place the rest are, set to all ones: each converts or fails the same way on both.
        size=$(stat -c %s "$sample")
        for ((at = 0; at < size; at += 397)); do head -c "$at" "$sample" >"$tags/cut-$at"; done
        for ((at = 0; at < 2048; at += 1)); do
          cp "$sample" "$tags/ff-$at"
          printf '\377' | dd of="$tags/ff-$at" bs=1 seek="$at" conv=notrunc status=none
        done
        ;;
      *) fail "no tags named $2" ;;
    esac
    echo "$tags: $(find "$tags" -type f | wc -l) tags"
    ;;
  run)
    name=$2 tags=$tags_root/$3
    shift 3
    [ -d "$tags" ] || fail "no $tags: its fixture windows.tags.$3 makes it"
    work_folder "compare-$name"
    # Copies, not links: a link made by another check changes a tag's status, which the converter
    # takes for the tag changing while it reads it.
    cp -r "$tags" "$work/linux"
    cp -r "$tags" "$work/windows"
    # From inside the folder, so that the messages name the same paths.
    linux_status=0 windows_status=0
    cd "$work/linux" || exit
    within 120 "the Linux converter" "$linux_build/cli/vellumar-convert" "$@" -- * \
      >"$work/linux.out" 2>"$work/linux.err" || linux_status=$?
    cd "$work/windows" || exit
    within 240 "the Windows converter under wine" "$wine" "$win_build/cli/vellumar-convert.exe" \
      "$@" -- * >"$work/windows.out" 2>"$work/windows.err" || windows_status=$?
    cd "$win_build" || exit
    [ "$linux_status" = "$windows_status" ] ||
      fail "$name: the Windows converter ended with status $windows_status, the Linux one $linux_status"
    cmp "$work/linux.out" "$work/windows.out" || fail "$name: the standard outputs differ"
    diff "$work/linux.err" "$work/windows.err" || fail "$name: the messages differ"
    diff -r "$work/linux" "$work/windows" || fail "$name: the files written differ"
    echo "$name ($*): the same bytes, messages and status ($linux_status) for $(find "$tags" -type f | wc -l) tags"
    rm -rf "$work"
    ;;
  *) fail "usage: compare.sh tags NAME | run NAME TAGS [OPTION...]" ;;
esac
