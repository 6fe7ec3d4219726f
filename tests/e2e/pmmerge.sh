#!/usr/bin/env bash
# pmmerge on chains of real deltas: the merged delta applied to the first old
# package gives exactly the last new package; broken chains, option forms,
# no-diff deltas and -S.
. "$(dirname "$0")/lib.sh"

B=$PM_BIN
# Four versions: files added and removed, the symlink dropped and back, the
# config file gone in the last one.
v0=$(mkrpm -n pmchain -v 1.0 -x many=3)
v1=$(mkrpm -n pmchain -v 1.1 -x many=5,nolink)
v2=$(mkrpm -n pmchain -v 1.2 -x many=4)
v3=$(mkrpm -n pmchain -v 1.3 -x many=6,noconfig)
x0=$(mkrpm -n pmchainxz -v 1 -c w6.xzdio)
x1=$(mkrpm -n pmchainxz -v 2 -c w6.xzdio -x many=2)
x2=$(mkrpm -n pmchainxz -v 3 -c w6.xzdio -x nolink)

# restored OLD DELTA WANT: applying DELTA to OLD rebuilds WANT byte for byte.
restored() {
  "$B/pmrestore" -r "$1" "$2" "$T/restored.rpm" || fail "pmrestore -r $1 $2"
  cmp -s "$T/restored.rpm" "$3" || fail "$2 applied to $1 does not give $3"
}
info() { "$B/pmrestore" -i "$1" | sed -n "s/^$2: //p"; }

# Chains of 1, 2 and 3 deltas, standard and package-only, with and without
# add data, gzip and xz payloads.
for set in pmchain pmchainxz; do
  if [ $set = pmchain ]; then pk=("$v0" "$v1" "$v2" "$v3"); else pk=("$x0" "$x1" "$x2"); fi
  n=$(( ${#pk[@]} - 1 ))
  for kind in std rpm; do
    for add in bzip2 off; do
      opts=(-z ",$add"); [ $kind = rpm ] && opts+=(-r)
      t=$T/$set-$kind-$add; chain=()
      for ((i = 0; i < n; i++)); do
        "$B/pmcreate" "${opts[@]}" "${pk[i]}" "${pk[i+1]}" "$t.$i.pm" || fail "pmcreate $t.$i"
        chain+=("$t.$i.pm")
        "$B/pmmerge" "${chain[@]}" "$t.m$i.pm" || fail "pmmerge ${chain[*]}"
        restored "${pk[0]}" "$t.m$i.pm" "${pk[i+1]}"
      done
      if [ $add = off ]; then
        [ "$(info "$t.m$((n-1)).pm" 'compressed add data size')" = 0 ] || fail "$t: add data from none"
      fi
    done
  done
done

# Merging matches applying the chain step by step, also when a merged delta
# is merged again.
c=$T/pmchain-std-bzip2
cp "$v0" "$T/step.rpm"
for i in 0 1 2; do
  "$B/pmrestore" -r "$T/step.rpm" "$c.$i.pm" "$T/step.next" || fail "step $i"
  mv "$T/step.next" "$T/step.rpm"
done
restored "$v0" "$c.m2.pm" "$T/step.rpm"
"$B/pmmerge" "$c.m1.pm" "$c.2.pm" "$T/again.pm"
restored "$v0" "$T/again.pm" "$v3"
[ "$(info "$c.m2.pm" 'source rpm')" = pmchain-1.0-1 ] || fail "source of the merged delta"
[ "$(info "$c.m2.pm" 'target rpm')" = pmchain-1.3-1 ] || fail "target of the merged delta"
[ "$(info "$c.m2.pm" 'sequence')" = "$(info "$c.0.pm" 'sequence')" ] || fail "sequence of the merged delta"

# The output "-": the delta on standard output (seekable here), messages on
# standard error.
"$B/pmmerge" -v "$c.0.pm" "$c.1.pm" - >"$T/stdout.pm" 2>"$T/msgs" || fail "pmmerge to -"
restored "$v0" "$T/stdout.pm" "$v2"
[ "$(cat "$T/msgs")" = "reading $c.0.pm
reading $c.1.pm
combining deltas
writing -" ] || fail "messages: $(cat "$T/msgs")"

# Broken chains.
r=$T/pmchain-rpm-bzip2
expect_fail 1 "delta does not match installed data" "$B/pmmerge" "$c.0.pm" "$c.2.pm" "$T/o.pm"
expect_fail 1 "pakmorph $r.2.pm does not apply to $r.0.pm" "$B/pmmerge" "$r.0.pm" "$r.2.pm" "$r.1.pm" "$T/o.pm"
expect_fail 1 "cannot combine pakmorph of different types" "$B/pmmerge" "$c.0.pm" "$r.1.pm" "$T/o.pm"
expect_fail 1 "cannot combine pakmorph of different types" "$B/pmmerge" "$r.0.pm" "$c.1.pm" "$T/o.pm"
"$B/pmcreate" -V 2 "$v0" "$v1" "$T/v2.pm"
expect_fail 1 "$T/v2.pm: version lacks support for pakmorph combining" "$B/pmmerge" "$T/v2.pm" "$c.1.pm" "$T/o.pm"
[ ! -e "$T/o.pm" ] || fail "a refused chain left an output"

# "No diff" deltas: a copy of v1 whose lead differs (a byte of the name
# field's padding), so that header and payload, and the signature's MD5,
# stay those of v1.
python3 - "$v1" "$T/v1lead.rpm" <<'PY'
import sys
d = bytearray(open(sys.argv[1], "rb").read())
d[74] = ord("x")
open(sys.argv[2], "wb").write(d)
PY
"$B/pmcreate" -u -r "$T/v1lead.rpm" "$T/nd1.pm"
"$B/pmcreate" -u -r "$v2" "$T/nd2.pm"
[ "$(info "$T/nd1.pm" 'pakmorph type')" = "rpm-only, no diff" ] || fail "no-diff fixture"
expect_fail 1 "no diff pakmorph must not be first" "$B/pmmerge" "$T/nd1.pm" "$r.1.pm" "$T/o.pm"
expect_fail 1 "pakmorph $T/nd2.pm does not apply to $r.0.pm" "$B/pmmerge" "$r.0.pm" "$T/nd2.pm" "$T/o.pm"
for d in "$r.0.pm" "$c.0.pm"; do
  "$B/pmmerge" "$d" "$T/nd1.pm" "$T/nd.pm" || fail "pmmerge $d no-diff"
  restored "$v0" "$T/nd.pm" "$T/v1lead.rpm"
done
# Folded in the middle of a chain, the lead is then replaced again.
"$B/pmmerge" "$r.0.pm" "$T/nd1.pm" "$r.1.pm" "$T/nd.pm" || fail "no-diff in the middle"
restored "$v0" "$T/nd.pm" "$v2"

# -S: the same package changes nothing; a package with another lead takes
# over lead, signature and target MD5; a foreign or cut package is refused.
for d in "$r" "$c"; do
  "$B/pmmerge" "$d.0.pm" "$T/plain.pm"
  "$B/pmmerge" -S "$v1" "$d.0.pm" "$T/same.pm"
  cmp -s "$T/plain.pm" "$T/same.pm" || fail "-S with the target itself changed $d.0.pm"
  expect_fail 1 "$v0: rpm does not match pakmorph" "$B/pmmerge" -S "$v0" "$d.0.pm" "$T/o.pm"
done
"$B/pmmerge" -S - "$r.0.pm" "$T/lead.pm" <"$T/v1lead.rpm"
restored "$v0" "$T/lead.pm" "$T/v1lead.rpm"
[ "$(info "$T/lead.pm" 'target size')" = "$(stat -c %s "$T/v1lead.rpm")" ] || fail "-S target size"
"$B/pmmerge" -S "$T/v1lead.rpm" "$c.0.pm" "$T/lead.pm"
restored "$v0" "$T/lead.pm" "$T/v1lead.rpm"
head -c 5000 "$T/v1lead.rpm" >"$T/cut.rpm"
expect_fail 1 "$T/cut.rpm: truncated rpm" "$B/pmmerge" -S "$T/cut.rpm" "$c.0.pm" "$T/o.pm"
expect_fail 1 "$T/nd1.pm: not a rpm" "$B/pmmerge" -S "$T/nd1.pm" "$c.0.pm" "$T/o.pm"

# One delta is only rewritten: format version, compressions.
"$B/pmmerge" -V 2 "$c.0.pm" "$T/v2out.pm"
[ "$(info "$T/v2out.pm" 'pakmorph version')" = 2 ] || fail "-V 2"
restored "$v0" "$T/v2out.pm" "$v1"
expect_fail 1 "$T/v2out.pm: rpm only pakmorph not supported in V1 or V2 pakmorphs" \
  "$B/pmmerge" -V 2 "$r.0.pm" "$T/v2out.pm"
# Version 1 takes the target compression from the header's compressor name:
# it describes a gzip target at the default level, not an xz one.
"$B/pmmerge" -V 1 "$c.0.pm" "$T/v1out.pm"
restored "$v0" "$T/v1out.pm" "$v1"
expect_fail 1 "$T/v1out.pm: version 1 cannot describe the target compression xz.6" \
  "$B/pmmerge" -V 1 "$T/pmchainxz-std-bzip2.0.pm" "$T/v1out.pm"
"$B/pmmerge" -z last,gzip "$c.0.pm" "$c.1.pm" "$T/gz.pm"
[ "$(info "$T/gz.pm" 'compressed add data compression')" = gzip ] || fail "-z last,gzip add data"
[ "$(info "$T/gz.pm" 'pakmorph compression')" = "$(info "$c.1.pm" 'pakmorph compression')" ] || fail "-z last,gzip file"
restored "$v0" "$T/gz.pm" "$v2"
# Recompressed back to bzip2, it still rebuilds the package.
"$B/pmmerge" -z last,bzip2 "$T/gz.pm" "$T/bz.pm"
[ "$(info "$T/bz.pm" 'compressed add data compression')" = bzip ] || fail "recompressed add data"
restored "$v0" "$T/bz.pm" "$v2"
"$B/pmmerge" -z bzip2 "$r.0.pm" "$r.1.pm" "$T/bzfile.pm"
[ "$(info "$T/bzfile.pm" 'pakmorph compression')" = bzip ] || fail "-z bzip2 file compression"
[ "$(info "$T/bzfile.pm" 'compressed add data compression')" = bzip ] || fail "-z bzip2 add data"
restored "$v0" "$T/bzfile.pm" "$v2"

# Every add-data compression pmmerge writes applies, merged or rewritten.
for add in gzip xz lzma zstd.19 uncompressed; do
  "$B/pmmerge" -z "zstd,$add" "$c.0.pm" "$c.1.pm" "$T/add-$add.pm" || fail "-z zstd,$add"
  restored "$v0" "$T/add-$add.pm" "$v2"
  "$B/pmmerge" -z ",$add" "$c.2.pm" "$T/add1-$add.pm" || fail "-z ,$add of one delta"
  restored "$v2" "$T/add1-$add.pm" "$v3"
done
[ "$(info "$T/add-xz.pm" 'pakmorph compression')" = zstd ] || fail "-z zstd file compression"
[ "$(info "$T/add-xz.pm" 'compressed add data compression')" = xz ] || fail "-z ,xz add data"

# Command line.
usage="usage: pmmerge [-v] [-S rpm] pakmorphs... newpakmorph"
expect_fail 1 "$usage" "$B/pmmerge" "$c.0.pm"
expect_fail 1 "$usage" "$B/pmmerge" -x "$c.0.pm" "$T/o.pm"
expect_fail 1 "illegal version: 5" "$B/pmmerge" -V 5 "$c.0.pm" "$T/o.pm"
expect_fail 1 "illegal version: 3x" "$B/pmmerge" -V 3x "$c.0.pm" "$T/o.pm"
expect_fail 1 "unknown compression type: zstd.23" "$B/pmmerge" -z ,zstd.23 "$c.0.pm" "$T/o.pm"
expect_fail 1 "$T/none.pm: No such file or directory" "$B/pmmerge" "$T/none.pm" "$T/o.pm"
echo "pmmerge: all passed"
