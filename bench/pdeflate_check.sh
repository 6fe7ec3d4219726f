#!/usr/bin/env bash
# The multithreaded deflate against zlib on every gzip payload of a package
# corpus: each payload (rpm2cpio) is compressed by both at level 9 and the
# outputs compared; times as pdeflate_perftest prints them.
#
# usage: bench/pdeflate_check.sh BUILD_DIR [CORPUS_DIR [LABEL]]
#   BUILD_DIR configured with -DPAKMORPH_BENCH=ON (built here)
set -euo pipefail
build=${1:?usage: pdeflate_check.sh BUILD_DIR [CORPUS_DIR [LABEL]]}
corpus=${2:-/tmp/pakmorph-corpus}
label=${3:-gzip-9}
cmake --build "$build" --target pdeflate_perftest -- --quiet
tool=$(find "$build" -name pdeflate_perftest -type f -perm -u+x | head -1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for rpm in "$corpus/$label"/*.rpm; do
  cpio=$work/$(basename "$rpm" .rpm).cpio
  rpm2cpio "$rpm" >"$cpio"
  "$tool" -r "${RUNS:-3}" "$cpio" || status=1
  rm -f "$cpio"
done
exit $status
