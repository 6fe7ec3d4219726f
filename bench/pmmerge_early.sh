#!/usr/bin/env bash
# Early combining on real packages: four versions whose uncompressed payloads
# of about 36 MiB each add up past 100 MiB, so pmmerge combines the first two
# deltas while it reads the third. Checks the result and prints the times.
# Too slow for the test suite (the deltas take about a minute to make).
#
# usage: bench/pmmerge_early.sh BUILD_DIR   (programs in BUILD_DIR/bin)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
B=$build/bin
fixtures=$build/fixtures
T=$(mktemp -d "${TMPDIR:-/tmp}/pmbench.XXXXXX")
trap 'rm -rf "$T"' EXIT

pk=()
for v in 1 2 3 4; do
  pk+=("$(bash "$src/tests/fixtures/mkrpm.sh" -o "$fixtures" -n pmbig -v $v -k 36000 -c w0.ufdio)")
done
for kind in rpm std; do
  opts=(); [ $kind = rpm ] && opts=(-r)
  chain=()
  start=$(date +%s)
  for i in 0 1 2; do
    "$B/pmcreate" "${opts[@]}" "${pk[i]}" "${pk[i+1]}" "$T/$kind.$i.pm"
    chain+=("$T/$kind.$i.pm")
  done
  made=$(date +%s)
  "$B/pmmerge" -v "${chain[@]}" "$T/$kind.pm" | tee "$T/msgs"
  merged=$(date +%s)
  grep -q '^combining deltas (1[0-9][0-9] MB)$' "$T/msgs" || { echo "no early combination" >&2; exit 1; }
  "$B/pmrestore" -r "${pk[0]}" "$T/$kind.pm" "$T/out.rpm"
  cmp "$T/out.rpm" "${pk[3]}" || { echo "$kind: merged delta does not rebuild the last package" >&2; exit 1; }
  echo "$kind: deltas $((made - start)) s, merge $((merged - made)) s, result ok"
done
