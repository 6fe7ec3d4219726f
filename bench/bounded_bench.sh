#!/usr/bin/env bash
# Deltas in bounded memory against the in-memory delta and the windowed
# mode: for each package pair, pmcreate without options (in memory, unless
# the machine is too small for that), with --memory for
# each budget given, and with -m for each window given, measured under
# /usr/bin/time -v: wall time, peak resident memory, delta size and its
# ratio to the in-memory delta. Each delta is applied with pmrestore -r and
# compared with the new package unless -n is given. The result is a
# markdown table on standard output (progress on standard error).
#
# usage: bench/bounded_bench.sh [options] BUILD_DIR [OLD NEW]...
#   -c DIR     also every pair of DIR/PAIRS.tsv (a package corpus) whose
#              compression is -l (default xz-6)
#   -l LABEL   corpus compression label (default xz-6)
#   -b         also a generated pair with a payload of about 520 MB: a 320 MB
#              data file whose blocks move (mkrpm.sh -x shuffle) and five
#              files of 40 MB that grow, shrink, move and are renamed
#              (tests/fixtures/mkfileset.py); built once into -d
#   -d DIR     where the generated pair is built (default $TMPDIR/pmbench)
#   -M SIZES   budgets for --memory (default "64M")
#   -m SIZES   windows for -m, in units of 256 KiB (default "4 16 64")
#   -r         package-only deltas (-r) instead of standard ones
#   -n         do not apply the deltas
set -euo pipefail

corpus= label=xz-6 big= dir=${TMPDIR:-/tmp}/pmbench budgets=64M wins="4 16 64" rpmonly= verify=1
while getopts "c:l:bd:M:m:rn" opt; do
  case $opt in
    c) corpus=$OPTARG ;; l) label=$OPTARG ;; b) big=1 ;; d) dir=$OPTARG ;;
    M) budgets=$OPTARG ;; m) wins=$OPTARG ;; r) rpmonly=1 ;; n) verify= ;;
    *) sed -n '2,25p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] && [ $(( ($# - 1) % 2 )) -eq 0 ] || { sed -n '2,25p' "$0" >&2; exit 2; }
B=$(cd "$1" && pwd)/bin
shift
src=$(cd "$(dirname "$0")/.." && pwd)
for p in pmcreate pmrestore; do
  [ -x "$B/$p" ] || { echo "bounded_bench.sh: $B/$p is missing; build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "bounded_bench.sh: /usr/bin/time is missing" >&2; exit 1; }
T=$(mktemp -d "${TMPDIR:-/tmp}/pmboundbench.XXXXXX")
trap 'rm -rf "$T"' EXIT
log() { echo "[$(date +%H:%M:%S)] $*" >&2; }
source "$src/bench/lib.sh"

pairs=("$@")
if [ -n "$corpus" ]; then
  while IFS=$'\t' read -r comp _ old new _; do
    [ "$comp" = "$label" ] && pairs+=("$corpus/$old" "$corpus/$new")
  done < <(grep -v '^#' "$corpus/PAIRS.tsv")
fi
if [ -n "$big" ]; then
  mkdir -p "$dir"
  for v in 1 2; do
    log "building the generated pair, version $v (minutes)"
    args=()
    python3 "$src/tests/fixtures/mkfileset.py" "$dir/set$v" "$v" 40000 >"$dir/set$v.args"
    while read -r a; do args+=(-f "$a"); done <"$dir/set$v.args"
    pkg[$v]=$(bash "$src/tests/fixtures/mkrpm.sh" -o "$dir" -n pmhuge -v "1.$v" -k 320000 \
      -x shuffle -c w6.xzdio "${args[@]}")
  done
  pairs+=("${pkg[1]}" "${pkg[2]}")
fi

echo "| pair | payload MB | pmcreate options | wall s | peak RSS MiB | delta bytes | vs in memory |"
echo "|---|---:|---|---:|---:|---:|---:|"
for ((i = 0; i < ${#pairs[@]}; i += 2)); do
  old=${pairs[i]} new=${pairs[i + 1]}
  name="$(basename "$old" .rpm) → $(basename "$new" .rpm | sed 's/^.*-\([^-]*-[^-]*\)$/\1/')"
  mb=$(rpm -qp --qf '%{LONGSIZE}' "$new" 2>/dev/null | awk '{ printf "%.0f", $1 / 1e6 }')
  base=
  runs=("")
  for m in $budgets; do runs+=("--memory $m"); done
  for w in $wins; do runs+=("-m $w"); done
  for run in "${runs[@]}"; do
    # shellcheck disable=SC2206
    opts=(${rpmonly:+-r} $run)
    shown=${opts[*]:-(none)}
    log "$name: pmcreate $shown"
    measure "$B/pmcreate" "${opts[@]}" "$old" "$new" "$T/d.pm"
    size=$(stat -c %s "$T/d.pm")
    [ -n "$base" ] || base=$size
    [ -z "$verify" ] || check_rebuild "$old" "$T/d.pm" "$new" "$shown"
    ratio=$(awk -v a="$size" -v b="$base" 'BEGIN { printf "%.2f x", a / b }')
    echo "| $name | $mb | $shown | $W | $((R / 1024)) | $size | $ratio |"
  done
done
