#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds, all at once, and
# prints one line per target: time, executions, new inputs, faults found.
#
# usage: fuzz/run_all.sh [-b BUILD_DIR] [-t "TARGET ..."] SECONDS
#   -b  the PAKMORPH_FUZZ build (default build-fuzz next to the sources; it is
#       configured with clang-14 and built first)
#   -t  only these targets
#
# Each target starts from its saved corpus (fuzz/corpus/<target>) and past
# crashes (fuzz/regressions/<target>) and works in BUILD_DIR/fuzz-work/<target>:
# the inputs it adds go to corpus/ there, crash, leak, timeout and
# out-of-memory inputs to the target's directory, its output to log.
# Saved corpora are not changed; copy inputs worth keeping by hand (small
# ones, named for what they reach) and every fault input to
# fuzz/regressions/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build=$src/build-fuzz
only=
while getopts "b:t:" opt; do
  case $opt in
    b) build=$OPTARG ;; t) only=$OPTARG ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] && [ "$1" -gt 0 ] 2>/dev/null || { sed -n '2,17p' "$0" >&2; exit 2; }
seconds=$1

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$src" -B "$build" -G Ninja -DPAKMORPH_FUZZ=ON \
    -DPAKMORPH_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" >/dev/null

targets=$only
if [ -z "$targets" ]; then
  targets=$(cd "$here" && ls *_fuzzer.cc | sed 's/_fuzzer\.cc$//')
fi

work=$build/fuzz-work
pids=()
for t in $targets; do
  d=$work/$t
  mkdir -p "$d/corpus"
  dirs=("$d/corpus" "$here/corpus/$t")
  [ -d "$here/regressions/$t" ] && dirs+=("$here/regressions/$t")
  (cd "$d" && exec "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
     -print_final_stats=1 -artifact_prefix="$d/" "${dirs[@]}" >"$d/log" 2>&1) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

printf '%-14s %8s %12s %8s %s\n' target seconds executions corpus faults
for t in $targets; do
  d=$work/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$d/log" | tail -1)
  took=$(sed -n 's/.*Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$d/log" | tail -1)
  faults=$(find "$d" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
             -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  printf '%-14s %8s %12s %8s %s\n' "$t" "${took:-?}" "${execs:-?}" "$(ls "$d/corpus" | wc -l)" "$faults"
done
exit $status
