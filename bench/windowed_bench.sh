#!/usr/bin/env bash
# Windowed delta creation on a large package pair: for each payload
# compression it builds two versions of a package whose data file is about
# 500 MiB and measures, under /usr/bin/time -v,
#   pmcreate            the delta made in memory
#   pmcreate -m N       windowed deltas, for each N given
# reporting wall and user time, peak resident memory and the delta size
# (with its growth over the in-memory delta). Each delta is applied with
# pmrestore -r and compared with the new package unless -n is given. The
# result is a markdown table on standard output (progress on standard error).
#
# usage: bench/windowed_bench.sh [options] BUILD_DIR   (programs in BUILD_DIR/bin)
#   -k KB      size of the big data file in KiB (default 520000)
#   -c COMPS   payload compressions (default "w9.gzdio w6.xzdio")
#   -m SIZES   window sizes in units of 256 KiB (default "4 1 16")
#   -r         also package-only deltas (-r)
#   -n         do not apply the deltas
#   -d DIR     where the packages are built and cached (default
#              $TMPDIR/pmbench); building one takes minutes
set -euo pipefail

kb=520000 comps="w9.gzdio w6.xzdio" wins="4 1 16" rpmonly= verify=1 dir=${TMPDIR:-/tmp}/pmbench
while getopts "k:c:m:rnd:" opt; do
  case $opt in
    k) kb=$OPTARG ;; c) comps=$OPTARG ;; m) wins=$OPTARG ;; r) rpmonly=1 ;; n) verify= ;;
    d) dir=$OPTARG ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,20p' "$0" >&2; exit 2; }
B=$(cd "$1" && pwd)/bin
src=$(cd "$(dirname "$0")/.." && pwd)
for p in pmcreate pmrestore; do
  [ -x "$B/$p" ] || { echo "windowed_bench.sh: $B/$p is missing; build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "windowed_bench.sh: /usr/bin/time is missing" >&2; exit 1; }
mkdir -p "$dir"
T=$(mktemp -d "${TMPDIR:-/tmp}/pmwinbench.XXXXXX")
trap 'rm -rf "$T"' EXIT
log() { echo "[$(date +%H:%M:%S)] $*" >&2; }
source "$src/bench/lib.sh"

echo "| payload | delta | pmcreate options | wall s | user s | peak RSS MiB | delta bytes | vs in memory |"
echo "|---|---|---|---:|---:|---:|---:|---:|"
for comp in $comps; do
  log "building the $comp pair ($kb KiB data file)"
  old=$(bash "$src/tests/fixtures/mkrpm.sh" -o "$dir" -n pmbig -v 1.0 -k "$kb" -c "$comp")
  new=$(bash "$src/tests/fixtures/mkrpm.sh" -o "$dir" -n pmbig -v 1.1 -k "$kb" -c "$comp")
  kinds=std
  [ -n "$rpmonly" ] && kinds="std rpm"
  for kind in $kinds; do
    base=
    for w in 0 $wins; do
      opts=()
      [ "$kind" = rpm ] && opts+=(-r)
      [ "$w" != 0 ] && opts+=(-m "$w")
      log "$comp $kind: pmcreate ${opts[*]}"
      measure "$B/pmcreate" "${opts[@]}" "$old" "$new" "$T/d.pm"
      size=$(stat -c %s "$T/d.pm")
      [ -n "$base" ] || base=$size
      if [ -n "$verify" ]; then
        log "$comp $kind: pmrestore -r"
        check_rebuild "$old" "$T/d.pm" "$new" "${opts[*]}"
      fi
      growth=$(awk -v a="$size" -v b="$base" 'BEGIN { printf "%+.1f %%", (a - b) * 100 / b }')
      echo "| $comp | $kind | ${opts[*]:-(none)} | $W | $U | $((R / 1024)) | $size | $growth |"
    done
  done
done
