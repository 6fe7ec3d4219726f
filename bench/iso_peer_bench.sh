#!/usr/bin/env bash
# pmisocreate against xdelta3 on images with repeated packages: an os/ tree
# that both images carry unchanged and an updates/ tree with newer versions,
# so that every updated package has an older copy of itself in each tree of
# the old image. Packages come from the corpus (xz-6 by default).
#
# usage: iso_peer_bench.sh [-c COMPRESSION] BUILD-DIR [CORPUS-DIR]
#   Prints a Markdown table (delta sizes, create and apply time, peak memory)
#   on standard output. Needs xorriso, xdelta3 and /usr/bin/time.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
corpus_setup -c xz-6 "$@"  # one compression
comp=$comps
SRC=$(cd "$(dirname "$0")/.." && pwd)
T=$(mktemp -d "${TMPDIR:-/tmp}/pmisopeer.XXXXXX")
trap 'rm -rf "$T"' EXIT

# Versions of each package in the corpus, oldest first (PAIRS.tsv order).
mapfile -t steps < <(awk -F'\t' -v c="$comp" '$1 == c && $5 == "step" { print $3 "\t" $4 }' \
                       "$CORPUS/PAIRS.tsv")
mkdir -p "$T/old/os" "$T/old/updates" "$T/new/os" "$T/new/updates"
declare -A first
for s in "${steps[@]}"; do
  o=${s%%$'\t'*} n=${s##*$'\t'}
  name=$(basename "$o" | sed 's/-[0-9].*//')
  if [ -z "${first[$name]:-}" ]; then
    first[$name]=1
    cp "$CORPUS/$o" "$T/old/os/" && cp "$CORPUS/$o" "$T/new/os/"
    cp "$CORPUS/$n" "$T/old/updates/"
  else
    cp "$CORPUS/$n" "$T/new/updates/"
  fi
done
# A package whose only step is the first goes to new/updates as its newer version.
for name in "${!first[@]}"; do
  ls "$T/new/updates/$name-"[0-9]* >/dev/null 2>&1 || cp "$T/old/updates/$name-"[0-9]* "$T/new/updates/"
done
bash "$SRC/tests/fixtures/mkiso.sh" -o "$T/old.iso" "$T/old" >/dev/null
bash "$SRC/tests/fixtures/mkiso.sh" -o "$T/new.iso" "$T/new" >/dev/null

echo "| tool | delta bytes | create s | create MiB | apply s | apply MiB |"
echo "|---|---|---|---|---|---|"
echo "images: old $(stat -c %s "$T/old.iso") bytes ($(ls "$T/old"/*/ | grep -c rpm) packages), new $(stat -c %s "$T/new.iso") bytes" >&2
measure "$B/pmisocreate" "$T/old.iso" "$T/new.iso" "$T/d.pmdi"; c=$W cm=$R
measure "$B/pmisorestore" "$T/old.iso" "$T/d.pmdi" "$T/out.iso"
cmp -s "$T/out.iso" "$T/new.iso" || { echo "iso_peer_bench: rebuilt image differs" >&2; exit 1; }
echo "| pmisocreate | $(stat -c %s "$T/d.pmdi") | $c | $((cm / 1024)) | $W | $((R / 1024)) |"
measure xdelta3 -e -9 -B 1073741824 -f -s "$T/old.iso" "$T/new.iso" "$T/d.vcdiff"; c=$W cm=$R
measure xdelta3 -d -B 1073741824 -f -s "$T/old.iso" "$T/d.vcdiff" "$T/out.iso"
cmp -s "$T/out.iso" "$T/new.iso" || { echo "iso_peer_bench: xdelta3 rebuilt another image" >&2; exit 1; }
echo "| xdelta3 -9 -B 1G | $(stat -c %s "$T/d.vcdiff") | $c | $((cm / 1024)) | $W | $((R / 1024)) |"
