#!/usr/bin/env bash
# End-to-end figures of the converter on the default benchmark tag: its time against cat copying
# the OBJ it writes (medians of alternating runs, so both meet the same machine), its peak memory
# against the tag's size plus 1.25 times the OBJ's, and the loader's share of its time; then the
# same for the GLB, against cat reading the tag and copying the GLB, whose peak memory is held to
# the tag plus 32 MB. The OBJ's float text is the work that needs cores: its aim is 1.3x of cat
# on more than two cores and 1.8x on two or fewer (taskset -c 0,1 bench/e2e.sh); the GLB's 1.3x.
#
# Usage: bench/e2e.sh [BUILD_DIR [RUNS]]   (defaults: build/ beside this folder, 7 runs)
# The tag, the outputs and the copies go to a fresh folder under $TMPDIR (or /tmp), removed at the end.
set -euo pipefail
export LC_ALL=C  # EPOCHREALTIME and awk must use "." whatever the locale

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-7}
convert=$build/cli/vellumar-convert
gen=$build/bench/gen_bigtag
for exe in "$convert" "$gen"; do
  [ -x "$exe" ] || { echo "e2e.sh: $exe is missing; build first (Release)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "e2e.sh: /usr/bin/time is missing: apt-get install time" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellumar-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
tag=$work/big.scenario_structure_bsp
obj=$work/big.obj
"$gen" "$tag" >/dev/null
"$convert" -o "$obj" "$tag"  # the OBJ that cat copies, and a warm start for both
glb=$work/big.glb
"$convert" -o "$glb" "$tag"

usec() { echo "${EPOCHREALTIME/./}"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f to %.1f ms", v[1] / 1e3, v[NR] / 1e3 }'; }

# Each timed command starts with nothing dirty to write back and writes a file that did not exist.
fresh() { rm -f "$1"; sync; }

# Appends the microseconds the command takes to $work/NAME.us.
timed() {
  local name=$1 t0 t1
  shift
  t0=$(usec)
  "$@"
  t1=$(usec)
  echo $((t1 - t0)) >>"$work/$name.us"
}

copy() { cat "$1" >"$2"; }
# What any conversion to a GLB costs at least: reading the tag and writing the GLB's bytes.
read_and_copy() {
  cat "$tag" >/dev/null
  cat "$1" >"$2"
}

# One conversion into a fresh OUT, which must equal REF, then COPY copying REF to a fresh file.
convert_and_copy() {
  local name=$1 out=$2 ref=$3 copier=$4
  fresh "$out"
  timed "$name" "$convert" -o "$out" "$tag"
  cmp -s "$ref" "$out" || { echo "e2e.sh: two conversions to $out gave different bytes" >&2; exit 1; }
  fresh "$out.copy"
  timed "${name}cat" "$copier" "$ref" "$out.copy"
}

for f in convert convertcat list start glb glbcat; do : >"$work/$f.us"; done
for ((i = 0; i < runs; i++)); do
  convert_and_copy convert "$work/out.obj" "$obj" copy
  # --list loads the tag and prints its names: the loader, plus the start and end of a process,
  # which --version alone measures.
  timed list "$convert" --list "$tag" >/dev/null
  timed start "$convert" --version >/dev/null
  convert_and_copy glb "$work/out.glb" "$glb" read_and_copy
done

# The largest peak resident memory of three conversions into OUT, in KB.
peak_of() {
  local out=$1 peak=0 kb i
  for ((i = 0; i < 3; i++)); do
    fresh "$out"
    kb=$(/usr/bin/time -f %M "$convert" -o "$out" "$tag" 2>&1 >/dev/null | tail -n 1)
    if ((kb > peak)); then peak=$kb; fi
  done
  echo "$peak"
}
peak_kb=$(peak_of "$work/out.obj")
glb_peak_kb=$(peak_of "$work/out.glb")

tag_bytes=$(stat -c %s "$tag")
obj_bytes=$(stat -c %s "$obj")
convert_us=$(median <"$work/convert.us")
cat_us=$(median <"$work/convertcat.us")
list_us=$(median <"$work/list.us")
start_us=$(median <"$work/start.us")
convert_spread=$(spread <"$work/convert.us")
cat_spread=$(spread <"$work/convertcat.us")
glb_bytes=$(stat -c %s "$glb")
glb_us=$(median <"$work/glb.us")
glbcat_us=$(median <"$work/glbcat.us")
glb_spread=$(spread <"$work/glb.us")
glbcat_spread=$(spread <"$work/glbcat.us")

awk -v tag="$tag_bytes" -v obj="$obj_bytes" -v conv="$convert_us" -v cat="$cat_us" \
  -v list="$list_us" -v start="$start_us" -v peak="$peak_kb" -v runs="$runs" -v cores="$(nproc)" \
  -v conv_spread="$convert_spread" -v cat_spread="$cat_spread" -v glbsize="$glb_bytes" \
  -v glb="$glb_us" -v glbcat="$glbcat_us" -v glb_spread="$glb_spread" \
  -v glbcat_spread="$glbcat_spread" -v glb_peak="$glb_peak_kb" '
  function verdict(ok) { return ok ? "met" : "MISSED" }
  BEGIN {
    bound = tag + 1.25 * obj
    printf "tag %.1f MB, OBJ %.1f MB, %d cores; medians of %d alternating runs\n",
      tag / 1e6, obj / 1e6, cores, runs
    printf "  vellumar-convert          %8.1f ms   (%s)\n", conv / 1e3, conv_spread
    printf "  cat copying the OBJ       %8.1f ms   (%s)\n", cat / 1e3, cat_spread
    aim = cores > 2 ? 1.3 : 1.8
    printf "  convert / cat             %8.3fx   aim <= %.1fx on %d cores: %s\n", conv / cat, aim,
      cores, verdict(conv <= aim * cat)
    printf "  peak resident memory      %8.1f MB   bound %.1f MB (tag + 1.25 x OBJ), %.2f of it: %s\n",
      peak * 1024 / 1e6, bound / 1e6, peak * 1024 / bound, verdict(peak * 1024 <= bound)
    load = list - start
    printf "  process start and end     %8.1f ms   (convert --version)\n", start / 1e3
    printf "  load                      %8.1f ms = %.1f%% of convert   target < 5%%: %s\n",
      load / 1e3, 100 * load / conv, verdict(load < 0.05 * conv)
    printf "                                       (convert --list minus --version; the tag is\n"
    printf "                                       mapped, its pages come in as they are read)\n"
    printf "GLB %.1f MB\n", glbsize / 1e6
    printf "  vellumar-convert -o .glb  %8.1f ms   (%s)\n", glb / 1e3, glb_spread
    printf "  cat reading the tag and copying the GLB %8.1f ms   (%s)\n", glbcat / 1e3, glbcat_spread
    printf "  convert / cat             %8.3fx   aim <= 1.3x: %s\n", glb / glbcat,
      verdict(glb <= 1.3 * glbcat)
    printf "  peak resident memory      %8.1f MB   aim %.1f MB (tag + 32 MB): %s\n",
      glb_peak * 1024 / 1e6, (tag + 32 * 1048576) / 1e6,
      verdict(glb_peak * 1024 <= tag + 32 * 1048576)
  }'
