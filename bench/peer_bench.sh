#!/usr/bin/env bash
# Delta sizes, create and apply time and peak memory of pmcreate (standard
# and -r) next to its peers on the package pairs of the corpus: debdelta on
# the same two .deb files (package-aware and recompressing, the like-for-like
# peer), xdelta3, bsdiff and zstd --patch-from on the two package files, and
# the floor of applying: recompressing the new payload alone. Version 4
# deltas (-V 4: compressed files diffed by their contents) beside version 3.
#
# usage: peer_bench.sh [-c "xz-6 gzip-9"] [-k "step span"] BUILD-DIR [CORPUS-DIR]
#   CORPUS-DIR defaults to /tmp/pakmorph-corpus (PAIRS.tsv, MANIFEST.tsv and
#   .cache/debs, made by shared/tools/corpus/build-corpus.sh). Prints one
#   Markdown table on standard output, progress on standard error. Needs
#   debdelta, xdelta3, bsdiff, zstd, rpm2cpio and /usr/bin/time.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
corpus_setup "$@"
T=$(mktemp -d "${TMPDIR:-/tmp}/pmpeer.XXXXXX")
trap 'rm -rf "$T"' EXIT
for tool in debdelta debpatch xdelta3 bsdiff zstd rpm2cpio; do
  command -v $tool >/dev/null || { echo "peer_bench: $tool is missing" >&2; exit 1; }
done

size() { stat -c %s "$1"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# The floor: the new payload recompressed with its kind and level alone.
floor_cmd() {
  case $1 in
    xz-6) echo "xz -6 -T1 -c" ;;
    gzip-9) echo "gzip -9n -c" ;;
    zstd-19) echo "zstd -19 -T1 -c" ;;
    *) echo "gzip -9n -c" ;;
  esac
}

echo "| pair | payload | standard | -r | v4 standard | v4 -r | debdelta | xdelta3 | bsdiff | zstd | create std / -r / v4 std / v4 -r / debdelta (s) | create MiB std / -r / debdelta | apply std / -r / v4 std / v4 -r / floor / debpatch (s) | apply MiB std / -r |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
declare -A debsize debcreate debmem debapply
while IFS=$'\t' read -r comp name old new kind; do
  case $comp in \#*) continue ;; esac
  [[ " $comps " == *" $comp "* && " $kinds " == *" $kind "* ]] || continue
  o=$CORPUS/$old n=$CORPUS/$new
  label=$(pair_label "$name" "$old" "$new")
  echo "peer_bench: $comp $label" >&2

  measure "$B/pmcreate" "$o" "$n" "$T/std.pmr"; cs=$W; ms=$R
  measure "$B/pmcreate" -r "$o" "$n" "$T/r.pmr"; cr=$W; mr=$R
  measure "$B/pmrestore" -r "$o" "$T/std.pmr" "$T/out.rpm"; as=$W; mas=$R
  cmp -s "$T/out.rpm" "$n" || { echo "peer_bench: $label: standard delta rebuilt another file" >&2; exit 1; }
  measure "$B/pmrestore" -r "$o" "$T/r.pmr" "$T/out.rpm"; ar=$W; mar=$R
  cmp -s "$T/out.rpm" "$n" || { echo "peer_bench: $label: -r delta rebuilt another file" >&2; exit 1; }
  measure "$B/pmcreate" -V 4 "$o" "$n" "$T/std4.pmr"; cs4=$W
  measure "$B/pmcreate" -V 4 -r "$o" "$n" "$T/r4.pmr"; cr4=$W
  measure "$B/pmrestore" -r "$o" "$T/std4.pmr" "$T/out.rpm"; as4=$W
  cmp -s "$T/out.rpm" "$n" || { echo "peer_bench: $label: v4 standard delta rebuilt another file" >&2; exit 1; }
  measure "$B/pmrestore" -r "$o" "$T/r4.pmr" "$T/out.rpm"; ar4=$W
  cmp -s "$T/out.rpm" "$n" || { echo "peer_bench: $label: v4 -r delta rebuilt another file" >&2; exit 1; }
  rpm2cpio "$n" > "$T/payload.cpio"
  measure bash -c "$(floor_cmd "$comp") '$T/payload.cpio' > /dev/null"; fl=$W

  od=$(deb_of "$old") nd=$(deb_of "$new")
  key="$od $nd"
  if [ -z "${debsize[$key]:-}" ]; then
    rm -f "$T/d.debdelta"
    measure debdelta "$CORPUS/.cache/debs/$od" "$CORPUS/.cache/debs/$nd" "$T/d.debdelta"
    debsize[$key]=$(size "$T/d.debdelta") debcreate[$key]=$W debmem[$key]=$R
    measure debpatch -A "$T/d.debdelta" "$CORPUS/.cache/debs/$od" "$T/out.deb"
    cmp -s "$T/out.deb" "$CORPUS/.cache/debs/$nd" || { echo "peer_bench: $label: debpatch differs" >&2; exit 1; }
    debapply[$key]=$W
  fi
  xdelta3 -e -9 -f -s "$o" "$n" "$T/x.vcdiff"
  bsdiff "$o" "$n" "$T/b.bsdiff"
  zstd -q -f -19 --long=27 --patch-from="$o" "$n" -o "$T/z.zst"

  echo "| $label | $comp | $(size "$T/std.pmr") | $(size "$T/r.pmr") | $(size "$T/std4.pmr") | $(size "$T/r4.pmr") | ${debsize[$key]} | $(size "$T/x.vcdiff") | $(size "$T/b.bsdiff") | $(size "$T/z.zst") | $cs / $cr / $cs4 / $cr4 / ${debcreate[$key]} | $(mb "$ms") / $(mb "$mr") / $(mb "${debmem[$key]}") | $as / $ar / $as4 / $ar4 / $fl / ${debapply[$key]} | $(mb "$mas") / $(mb "$mar") |"
done < "$CORPUS/PAIRS.tsv"
