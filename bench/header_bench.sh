#!/usr/bin/env bash
# Where the target header of a standard delta goes, on the package pairs of
# the corpus: version 3 (the header as the delta package's header), version
# 4 with the header diffed against the old one, carried compressed in the
# delta data, or kept whole (--header diff / compress / full), next to the
# -r delta and debdelta on the same two .deb files. Every delta is applied
# with pmrestore -r and compared with the new package.
#
# usage: header_bench.sh [-c "xz-6 gzip-9"] [-k "step span"] BUILD-DIR [CORPUS-DIR]
#   Prints one Markdown table on standard output, progress on standard
#   error; the columns are bytes. Needs debdelta.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
corpus_setup "$@"
T=$(mktemp -d "${TMPDIR:-/tmp}/pmhdr.XXXXXX")
trap 'rm -rf "$T"' EXIT
command -v debdelta >/dev/null || { echo "header_bench: debdelta is missing" >&2; exit 1; }

size() { stat -c %s "$1"; }
# The header image of a package file and of a delta's own package header.
header_len() {
  python3 - "$1" <<'EOF'
import struct, sys
b = open(sys.argv[1], "rb").read(1 << 24)
il, dl = struct.unpack(">II", b[104:112])
h = 96 + 16 + 16 * il + dl + (-dl) % 8
il, dl = struct.unpack(">II", b[h + 8:h + 16])
print(16 + 16 * il + dl)
EOF
}

echo "| pair | payload | new header | v3 standard | v4 diff | v4 compress | v4 full | delta's own header v3 / v4 | -r | debdelta |"
echo "|---|---|---|---|---|---|---|---|---|---|"
declare -A debsize
while IFS=$'\t' read -r comp name old new kind; do
  case $comp in \#*) continue ;; esac
  [[ " $comps " == *" $comp "* && " $kinds " == *" $kind "* ]] || continue
  o=$CORPUS/$old n=$CORPUS/$new
  label=$(pair_label "$name" "$old" "$new")
  echo "header_bench: $comp $label" >&2
  "$B/pmcreate" -V 3 "$o" "$n" "$T/v3.pmr" >/dev/null
  check_rebuild "$o" "$T/v3.pmr" "$n" "$label v3"
  for mode in diff compress full; do
    "$B/pmcreate" -V 4 --header $mode "$o" "$n" "$T/$mode.pmr" >/dev/null
    check_rebuild "$o" "$T/$mode.pmr" "$n" "$label $mode"
  done
  "$B/pmcreate" -r "$o" "$n" "$T/r.pmr" >/dev/null
  od=$(deb_of "$old") nd=$(deb_of "$new")
  key="$od $nd"
  if [ -z "${debsize[$key]:-}" ]; then
    rm -f "$T/d.debdelta"
    debdelta "$CORPUS/.cache/debs/$od" "$CORPUS/.cache/debs/$nd" "$T/d.debdelta" >/dev/null 2>&1
    debsize[$key]=$(size "$T/d.debdelta")
  fi
  echo "| $label | $comp | $(header_len "$n") | $(size "$T/v3.pmr") | $(size "$T/diff.pmr") | $(size "$T/compress.pmr") | $(size "$T/full.pmr") | $(header_len "$T/v3.pmr") / $(header_len "$T/diff.pmr") | $(size "$T/r.pmr") | ${debsize[$key]} |"
done < "$CORPUS/PAIRS.tsv"
