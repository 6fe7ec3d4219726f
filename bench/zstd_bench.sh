#!/usr/bin/env bash
# zstd and multithreaded payloads on real package pairs:
#  1. delta sizes of zstd-19 packages against the same content's xz-6 ones
#     (standard and package-only deltas);
#  2. pmrestore -r on multithreaded payloads (zstd-19T4, xz-6T4) against the
#     floor, the payload alone recompressed single-threaded by the system's
#     tool.
#
# usage: bash bench/zstd_bench.sh BIN [CORPUS]
#   BIN     built programs (pmcreate, pmrestore)
#   CORPUS  a package corpus with PAIRS.tsv and the labels zstd-19, xz-6,
#           zstd-19T4 and xz-6T4 (default /tmp/pakmorph-corpus)
# Environment: NAMES (default "curl openssl postgresql-15"). Prints Markdown
# tables; needs rpm2cpio, zstd, xz and /usr/bin/time.
set -euo pipefail
B=$(cd "$1" && pwd)
corpus=${2:-/tmp/pakmorph-corpus}
names=${NAMES:-curl openssl postgresql-15}
T=$(mktemp -d "${TMPDIR:-/tmp}/pmbench.XXXXXX")
trap 'rm -rf "$T"' EXIT
source "$(dirname "$0")/lib.sh"

# pair LABEL NAME: the old and new package of the first step pair.
pair() {
  awk -F'\t' -v l="$1" -v n="$2" '$1 == l && $2 == n && $5 == "step" { print $3, $4; exit }' \
    "$corpus/PAIRS.tsv"
}

echo "| package | mode | xz-6 delta | zstd-19 delta | ratio |"
echo "|---|---|---|---|---|"
for n in $names; do
  read -r xo xn <<<"$(pair xz-6 "$n")"
  read -r zo zn <<<"$(pair zstd-19 "$n")"
  for mode in standard -r; do
    opt=(); [ "$mode" = -r ] && opt=(-r)
    "$B/pmcreate" "${opt[@]}" "$corpus/$xo" "$corpus/$xn" "$T/x.pm" >/dev/null
    "$B/pmcreate" "${opt[@]}" "$corpus/$zo" "$corpus/$zn" "$T/z.pm" >/dev/null
    check_rebuild "$corpus/$zo" "$T/z.pm" "$corpus/$zn" "$n zstd-19 $mode"
    xs=$(stat -c %s "$T/x.pm") zs=$(stat -c %s "$T/z.pm")
    echo "| $n | $mode | $xs | $zs | $(awk -v a="$zs" -v b="$xs" 'BEGIN { printf "%.3f", a / b }') |"
  done
done

echo
echo "| package | payload | pmrestore -r (s) | single-threaded recompression (s) |"
echo "|---|---|---|---|"
for n in $names; do
  for label in zstd-19T4 xz-6T4; do
    read -r o nw <<<"$(pair "$label" "$n")"
    "$B/pmcreate" -r "$corpus/$o" "$corpus/$nw" "$T/d.pm" >/dev/null
    rpm2cpio "$corpus/$nw" > "$T/cpio"
    measure "$B/pmrestore" -r "$corpus/$o" "$T/d.pm" "$T/out.rpm"
    restore=$W
    cmp -s "$T/out.rpm" "$corpus/$nw" || { echo "$n $label: rebuilt package differs" >&2; exit 1; }
    if [ "$label" = zstd-19T4 ]; then
      measure sh -c "zstd -q -19 --single-thread --no-check -c < '$T/cpio' > '$T/z'"
    else
      measure sh -c "xz -6 -T1 -c < '$T/cpio' > '$T/z'"
    fi
    echo "| $n | $label | $restore | $W |"
  done
done
