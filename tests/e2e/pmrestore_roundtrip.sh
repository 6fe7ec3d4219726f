# Real packages through pmcreate and pmrestore -r: every payload compression,
# standard, rpm-only and self deltas, epochs and MD5 file digests; the
# rebuilt package must be byte-identical to the new one.
source "$(dirname "$0")/lib.sh"
create=$PM_BIN/pmcreate
restore=$PM_BIN/pmrestore

# roundtrip LABEL OLD NEW DELTA-OPTIONS... : makes a delta, applies it, compares.
roundtrip() {
  local label=$1 old=$2 new=$3; shift 3
  local d="$T/$label.pmr" out="$T/$label.rpm"
  "$create" "$@" "$old" "$new" "$d" >/dev/null || fail "$label: pmcreate $*"
  "$restore" -r "$old" "$d" "$out" >"$T/.msgs" || fail "$label: pmrestore ($(cat "$T/.msgs"))"
  [ ! -s "$T/.msgs" ] || fail "$label: pmrestore printed $(cat "$T/.msgs")"
  cmp -s "$new" "$out" || fail "$label: rebuilt package differs"
}

# selftrip LABEL PKG [-r] : a self delta of PKG, applied to PKG.
selftrip() {
  local label=$1 pkg=$2; shift 2
  local d="$T/$label.pmr" out="$T/$label.rpm"
  "$create" -u "$@" "$pkg" "$d" >/dev/null || fail "$label: pmcreate -u $*"
  "$restore" -r "$pkg" "$d" "$out" || fail "$label: pmrestore"
  cmp -s "$pkg" "$out" || fail "$label: rebuilt package differs"
}

info_type() { "$restore" -i "$1" | sed -n 's/^pakmorph type: //p'; }

for comp in w9.gzdio w6.gzdio w9.bzdio w6.xzdio w2.xzdio w7.lzdio; do
  old=$(mkrpm -n pmrt -v 1.0 -c "$comp")
  new=$(mkrpm -n pmrt -v 1.1 -c "$comp")
  roundtrip "std-$comp" "$old" "$new"
  roundtrip "ro-$comp" "$old" "$new" -r
  selftrip "self-$comp" "$new"
  selftrip "selfr-$comp" "$new" -r
  [ "$(info_type "$T/std-$comp.pmr")" = standard ] || fail "$comp: standard delta type"
  [ "$(info_type "$T/ro-$comp.pmr")" = rpm-only ] || fail "$comp: rpm-only delta type"
  [ "$(info_type "$T/selfr-$comp.pmr")" = "rpm-only, no diff" ] || fail "$comp: no diff type"
done

# Epochs on both sides, MD5 file digests, many small files.
roundtrip epoch "$(mkrpm -n pmrte -e 3 -v 1.0)" "$(mkrpm -n pmrte -e 3 -v 1.1)"
roundtrip epoch-ro "$(mkrpm -n pmrte -e 3 -v 1.0)" "$(mkrpm -n pmrte -e 3 -v 1.1)" -r
roundtrip md5 "$(mkrpm -n pmrtm -d md5 -v 1.0)" "$(mkrpm -n pmrtm -d md5 -v 1.1)"
roundtrip many "$(mkrpm -n pmrtn -x many=300 -v 1.0)" "$(mkrpm -n pmrtn -x many=300 -v 1.1)"
roundtrip exact "$(mkrpm -n pmrt -v 1.0)" "$(mkrpm -n pmrt -v 1.1)" -z rpm,off
roundtrip gzadd "$(mkrpm -n pmrt -v 1.0)" "$(mkrpm -n pmrt -v 1.1)" -z xz,gzip.6

old=$(mkrpm -n pmrt -v 1.0)
new=$(mkrpm -n pmrt -v 1.1)
d=$T/std-w9.gzdio.pmr

# The new package on standard output; messages then go to standard error.
"$restore" -v -p -r "$old" "$d" - >"$T/stdout.rpm" 2>"$T/stderr" || fail "apply to standard output"
cmp -s "$new" "$T/stdout.rpm" || fail "package on standard output differs"
grep -qx "reading pakmorph" "$T/stderr" || fail "verbose line not on standard error"
grep -q "100 percent finished." "$T/stderr" || fail "progress not on standard error"

# Sequence mode with the sequence that the info report shows.
seq=$("$restore" -i "$d" | sed -n 's/^sequence: //p')
"$restore" -s -r "$old" "$seq" >"$T/.out" || fail "sequence of the delta refused"
[ ! -s "$T/.out" ] || fail "sequence mode printed $(cat "$T/.out")"
bad=${seq%?}0; [ "$bad" != "$seq" ] || bad=${seq%?}1
expect_fail 1 "delta does not match installed data" "$restore" -s -r "$old" "$bad"

# A delta applied to the wrong old package.
other=$(mkrpm -n pmrt -v 1.1 -c w9.bzdio)
expect_fail 1 "pakmorph made for pmrt-1.0-1, not pmrt-1.1-1" "$restore" -r "$other" "$d" "$T/x.rpm"
expect_fail 1 "rpm does not match the one used for creating the pakmorph" \
  "$restore" -r "$(mkrpm -n pmrt -v 1.0 -c w9.bzdio)" "$T/ro-w9.gzdio.pmr" "$T/x.rpm"
expect_fail 1 "this pakmorph does not work from filesystem, use '-r <oldrpm>'." \
  "$restore" "$T/ro-w9.gzdio.pmr" "$T/x.rpm"
head -c 50 "$old" > "$T/short.rpm"
expect_fail 1 "$T/short.rpm: not a rpm" "$restore" -r "$T/short.rpm" "$d" "$T/x.rpm"
echo ok
