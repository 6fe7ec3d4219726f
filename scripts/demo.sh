#!/usr/bin/env bash
# Sets up, builds, and runs the main job on a built-in demo: two versions of a
# sample package are generated, a delta is created between them and applied,
# and the sizes and the verified MD5 are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
bin=$PWD/build/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/pmdemo.XXXXXX")
trap 'rm -rf "$work"' EXIT
mv "$(bash tests/fixtures/mkrpm.sh -o "$work/cache" -n pmdemo -v 1.0 -k 512 -c w9.gzdio)" "$work/pmdemo-1.0-1.noarch.rpm"
mv "$(bash tests/fixtures/mkrpm.sh -o "$work/cache" -n pmdemo -v 1.1 -k 512 -c w9.gzdio)" "$work/pmdemo-1.1-1.noarch.rpm"
old=$work/pmdemo-1.0-1.noarch.rpm
new=$work/pmdemo-1.1-1.noarch.rpm
echo "old package: $(basename "$old") ($(stat -c %s "$old") bytes)"
echo "new package: $(basename "$new") ($(stat -c %s "$new") bytes)"
"$bin/pmcreate" "$old" "$new" "$work/demo.pmr"
echo "delta:       demo.pmr ($(stat -c %s "$work/demo.pmr") bytes)"
"$bin/pmrestore" -r "$old" "$work/demo.pmr" "$work/rebuilt.rpm"
echo "rebuilt:     rebuilt.rpm ($(stat -c %s "$work/rebuilt.rpm") bytes)"
want=$(md5sum < "$new" | cut -d' ' -f1)
got=$(md5sum < "$work/rebuilt.rpm" | cut -d' ' -f1)
echo "md5 new:     $want"
echo "md5 rebuilt: $got"
[ "$want" = "$got" ] && echo "verified: the rebuilt package is byte-identical to the new one"
