#!/usr/bin/env bash
# The payload proof's cost in pmcreate, and pmrestore -r against the floor
# (the system's compressor alone recompressing the new payload, single
# threaded), on real package pairs.
#
# usage: bash bench/payload_bench.sh BIN [BASE_BIN] [CORPUS]
#   BIN       built programs (pmcreate, pmrestore) to measure
#   BASE_BIN  programs to compare with (a build without the proof and the
#             compressor thread); its columns are left out when not given
#   CORPUS    a package corpus with PAIRS.tsv (default /tmp/pakmorph-corpus)
# Environment: RUNS (default 3; medians are printed), LABELS (default
# "xz-6 gzip-9"), NAMES (default "curl openssl postgresql-15").
# Prints a Markdown table on standard output; needs rpm2cpio, xz, gzip and
# /usr/bin/time.
set -euo pipefail
bin=$(cd "$1" && pwd)
base=${2:+$(cd "$2" && pwd)}
corpus=${3:-/tmp/pakmorph-corpus}
runs=${RUNS:-3}
labels=${LABELS:-xz-6 gzip-9}
names=${NAMES:-curl openssl postgresql-15}
work=$(mktemp -d "${TMPDIR:-/tmp}/pmbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# median_time CMD...: the median wall time of RUNS runs, in seconds.
median_time() {
  local times=()
  for _ in $(seq "$runs"); do
    /usr/bin/time -f %e -o "$work/time" "$@" >/dev/null 2>&1
    times+=("$(tail -1 "$work/time")")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "| pair | payload | pmcreate | base | ×  | pmrestore -r | base | floor | × floor | × base floor |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for label in $labels; do
  case $label in
    xz-6) floor_cmd=(xz -6 -T1 -c) ;;
    gzip-9) floor_cmd=(gzip -9 -n -c) ;;
    *) echo "no floor for $label" >&2; continue ;;
  esac
  for name in $names; do
    line=$(awk -F'\t' -v l="$label" -v n="$name" '$1 == l && $2 == n && $5 == "step"' \
             "$corpus/PAIRS.tsv" | head -1)
    [ -n "$line" ] || { echo "no $label $name pair" >&2; continue; }
    old=$corpus/$(cut -f3 <<<"$line")
    new=$corpus/$(cut -f4 <<<"$line")
    rpm2cpio "$new" > "$work/payload.cpio"
    mib=$(awk -v s="$(stat -c %s "$work/payload.cpio")" 'BEGIN { printf "%.1f MiB", s / 1048576 }')
    echo "$label $name: pmcreate" >&2
    c=$(median_time "$bin/pmcreate" "$old" "$new" "$work/d.pm")
    "$bin/pmrestore" -r "$old" "$work/d.pm" "$work/out.rpm" && cmp -s "$new" "$work/out.rpm" ||
      { echo "$label $name: not rebuilt" >&2; exit 1; }
    echo "$label $name: pmrestore" >&2
    r=$(median_time "$bin/pmrestore" -r "$old" "$work/d.pm" "$work/out.rpm")
    f=$(median_time sh -c '"$@" < "'"$work"'/payload.cpio"' sh "${floor_cmd[@]}")
    cb=- rb=- cx=- rbx=-
    if [ -n "$base" ]; then
      cb=$(median_time "$base/pmcreate" "$old" "$new" "$work/b.pm")
      rb=$(median_time "$base/pmrestore" -r "$old" "$work/d.pm" "$work/out.rpm")
      cx=$(ratio "$c" "$cb")
      rbx=$(ratio "$rb" "$f")
    fi
    echo "| $label $name | $mib | $c s | $cb s | $cx | $r s | $rb s | $f s | $(ratio "$r" "$f") | $rbx |"
  done
done
