#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each over its corpus for a bounded
# time; exits non-zero on any finding, whose input is kept in build-fuzz/findings/.
#   fuzz/run.sh [SECONDS [WORKERS]]
# SECONDS (default 60) bounds each worker; WORKERS (default 1) parallel processes run the tag
# target, so it gets SECONDS x WORKERS of CPU time.
set -euo pipefail
seconds=${1:-60}
workers=${2:-1}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VELLUMAR_FUZZ_BUILD_DIR:-$root/build-fuzz}"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVELLUMAR_WERROR=ON >/dev/null
cmake --build "$build"

# The working corpora in build-fuzz/corpus grow from run to run; the seeds are made afresh each
# time, and the tag target also starts from the shipped sample.
seeds="$build/seeds"
rm -rf "$seeds"
"$build/make_seeds" "$seeds/tags" "$seeds/numbers"
rm -rf "$build/findings"
mkdir -p "$build/corpus/load_export" "$build/corpus/numtext" "$build/findings" "$build/logs"

common=(-rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" -print_final_stats=1
        -artifact_prefix="$build/findings/")
cd "$build/logs"
rm -f ./*.log
status=0
parallel=()
((workers > 1)) && parallel=(-jobs="$workers" -workers="$workers")
"$build/fuzz_load_export" "${common[@]}" "${parallel[@]}" -max_len=32768 \
  "$build/corpus/load_export" "$seeds/tags" "$root/samples" >load_export.log 2>&1 &
load_pid=$!
"$build/fuzz_numtext" "${common[@]}" -max_len=4 "$build/corpus/numtext" "$seeds/numbers" \
  >numtext.log 2>&1 || status=1
wait "$load_pid" || status=1

# One line per process: its executions, coverage and features; then any report.
for log in "$build"/logs/*.log; do
  [ "$(basename "$log")" = load_export.log ] && ((workers > 1)) && continue
  echo "$(basename "$log" .log): $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
  grep -E 'ERROR|SUMMARY|^fuzz_[a-z_]+:|Test unit written' "$log" || true
done
[ -z "$(ls -A "$build/findings")" ] || status=1
if ((status)); then
  echo "fuzz: a target failed; see $build/logs and $build/findings" >&2
  exit 1
fi
