# Payloads that recompressing cannot rebuild (other writers, other settings
# than the header records, a format version that cannot record them): a
# standard delta is refused with one line and no output, a package-only
# delta falls back to the stored bytes with one line on stderr; every delta
# that is written rebuilds the package exactly.
source "$(dirname "$0")/lib.sh"
C=$PM_BIN/pmcreate
R=$PM_BIN/pmrestore
repack() { python3 "$PM_SRC/tests/fixtures/repack.py" "$@"; }
nevr() { rpm -qp --nosignature --nodigest --qf '%{NAME}-%{VERSION}-%{RELEASE}' "$1" 2>/dev/null; }

# rebuilds LABEL OLD NEW DELTA: pmrestore -r gives the new package back.
rebuilds() {
  "$R" -r "$2" "$4" "$T/$1.rpm" >/dev/null || fail "$1: pmrestore"
  cmp -s "$3" "$T/$1.rpm" || fail "$1: rebuilt package differs"
}

# refused LABEL OLD NEW [PMCREATE-OPTIONS...]: no standard delta, one line.
refused() {
  local label=$1 old=$2 new=$3; shift 3
  local st=0
  "$C" "$@" "$old" "$new" "$T/$label.pm" >/dev/null 2>"$T/$label.err" || st=$?
  [ "$st" = 1 ] || fail "$label: standard delta exited $st"
  [ ! -e "$T/$label.pm" ] || fail "$label: output left behind"
  [ "$(wc -l < "$T/$label.err")" = 1 ] || fail "$label: $(cat "$T/$label.err")"
  grep -q "^$(nevr "$new"): cannot make a standard delta: the payload cannot be rebuilt by recompressing (.*)\$" \
    "$T/$label.err" || fail "$label: message $(cat "$T/$label.err")"
}

# falls_back LABEL OLD NEW [PMCREATE-OPTIONS...]: a package-only delta from
# the stored bytes, said in one line, that rebuilds the package.
falls_back() {
  local label=$1 old=$2 new=$3; shift 3
  "$C" -r "$@" "$old" "$new" "$T/$label.pm" >/dev/null 2>"$T/$label.err" || fail "$label: pmcreate -r"
  [ "$(wc -l < "$T/$label.err")" = 1 ] || fail "$label: $(cat "$T/$label.err")"
  grep -q "^$(nevr "$new"): the payload cannot be rebuilt by recompressing (.*); diffing it as stored bytes\$" \
    "$T/$label.err" || fail "$label: message $(cat "$T/$label.err")"
  "$R" -i "$T/$label.pm" | grep -qx "target payload compression: uncomp." ||
    fail "$label: not a delta of the stored bytes"
  rebuilds "$label" "$old" "$new" "$T/$label.pm"
}

# Either proven (the delta rebuilds the package, nothing said) or refused:
# never a delta that does not apply.
proven_or_refused() {
  local label=$1 old=$2 new=$3; shift 3
  if "$C" "$@" "$old" "$new" "$T/$label.pm" >/dev/null 2>"$T/$label.err"; then
    [ ! -s "$T/$label.err" ] || fail "$label: $(cat "$T/$label.err")"
    rebuilds "$label" "$old" "$new" "$T/$label.pm"
  else
    refused "$label" "$old" "$new" "$@"
  fi
}

gz_old=$(mkrpm -n pmproof -v 1.0)
gz_new=$(mkrpm -n pmproof -v 1.1)
repack xfl0 "$gz_new" "$T/xfl0.rpm"
repack rsyncable "$gz_new" "$T/rsync.rpm"
xz2_old=$(mkrpm -n pmproofx -v 1.0 -c w2.xzdio)
xz2_new=$(mkrpm -n pmproofx -v 1.1 -c w2.xzdio)
repack flags "$xz2_new" "$T/flags6.rpm" 6   # made at level 2, the header says 6
xz6_new=$(mkrpm -n pmproofx -v 1.1 -c w6.xzdio)
repack recompress "$xz6_new" "$T/xzcheck.rpm" "xz -6 -C crc64"  # another check type
zs_old=$(mkrpm -n pmproofz -v 1.0 -c w19.zstdio)
zs_new=$(mkrpm -n pmproofz -v 1.1 -c w19.zstdio)
# The header says 19; the payload was made at level 3, or with a checksum.
repack recompress "$zs_new" "$T/zstd3.rpm" "zstd -q -3 --no-check -c"
repack recompress "$zs_new" "$T/zstdcheck.rpm" "zstd -q -19 --check -c"

for c in xfl0:$gz_old rsync:$gz_old flags6:$xz2_old xzcheck:$xz2_old zstd3:$zs_old zstdcheck:$zs_old; do
  label=${c%%:*} old=${c#*:}
  refused "$label" "$old" "$T/$label.rpm"
  falls_back "$label-r" "$old" "$T/$label.rpm"
done
falls_back xfl0-window "$gz_old" "$T/xfl0.rpm" -m 1
st=0
"$C" -u "$T/xfl0.rpm" "$T/self.pm" 2>"$T/self.err" || st=$?
[ "$st" = 1 ] && [ ! -e "$T/self.pm" ] && grep -q "cannot make a standard delta" "$T/self.err" ||
  fail "-u: exited $st: $(cat "$T/self.err")"

# Format version 1 records no compression: the header's compressor at its
# default level is all it can say.
refused v1-xz "$xz2_old" "$xz6_new" -V 1
refused v1-gzip6 "$(mkrpm -n pmproofg -v 1.0 -c w6.gzdio)" "$(mkrpm -n pmproofg -v 1.1 -c w6.gzdio)" -V 1
proven_or_refused v1-lzma "$(mkrpm -n pmproofl -v 1.0 -c w7.lzdio)" "$(mkrpm -n pmproofl -v 1.1 -c w7.lzdio)" -V 1
expect_fail 1 "cannot make an rpm only pakmorph with old version" "$C" -r -V 2 "$gz_old" "$gz_new" "$T/v2r.pm"

# xz at level 0 and multithreaded xz: proven once the stream layer writes
# them as rpm does, refused until then.
proven_or_refused xz0 "$(mkrpm -n pmproofz -v 1.0 -c w0.xzdio)" "$(mkrpm -n pmproofz -v 1.1 -c w0.xzdio)"
proven_or_refused xzT4 "$(mkrpm -n pmprooft -v 1.0 -c w6T4.xzdio)" "$(mkrpm -n pmprooft -v 1.1 -c w6T4.xzdio)"

# A delta ISO whose changed package cannot be rebuilt by recompressing holds
# a record of its stored bytes (said in one line) and rebuilds the image.
mkdir -p "$T/iso-old/RPMS" "$T/iso-new/RPMS"
cp "$gz_old" "$T/iso-old/RPMS/pmproof-1.0-1.noarch.rpm"
cp "$T/xfl0.rpm" "$T/iso-new/RPMS/pmproof-1.1-1.noarch.rpm"
cp "$xz2_new" "$T/iso-old/RPMS/pmproofx-1.1-1.noarch.rpm"
cp "$xz2_new" "$T/iso-new/RPMS/pmproofx-1.1-1.noarch.rpm"
bash "$PM_SRC/tests/fixtures/mkiso.sh" -o "$T/old.iso" "$T/iso-old" >/dev/null
bash "$PM_SRC/tests/fixtures/mkiso.sh" -o "$T/new.iso" "$T/iso-new" >/dev/null
for mem in "" "--memory 64K"; do
  # shellcheck disable=SC2086
  "$PM_BIN/pmisocreate" $mem "$T/old.iso" "$T/new.iso" "$T/iso.pmdi" >/dev/null 2>"$T/iso.err" ||
    fail "pmisocreate $mem: $(cat "$T/iso.err")"
  [ "$(cat "$T/iso.err")" = "pmproof.noarch: the payload cannot be rebuilt by recompressing (recompressing gives other bytes from byte 8 of the payload on); diffing it as stored bytes" ] ||
    fail "pmisocreate $mem: $(cat "$T/iso.err")"
  "$PM_BIN/pmisorestore" "$T/old.iso" "$T/iso.pmdi" "$T/iso.out" >/dev/null || fail "pmisorestore $mem"
  cmp -s "$T/new.iso" "$T/iso.out" || fail "pmisorestore $mem: image differs"
done

# Payloads as rpmbuild writes them are proven without a word.
proven_or_refused plain-gz "$gz_old" "$gz_new"
[ ! -s "$T/plain-gz.err" ] && [ -e "$T/plain-gz.pm" ] || fail "plain gzip payload not proven"
echo ok
