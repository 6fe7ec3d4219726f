# Version 4 standard deltas whose records rebuild the target header, diffed
# against the old header or carried in the internal data: round trips from
# the installed package (private package database) and from the old package
# file, the delta read as a package, forged header extensions, and chains
# through pmmerge.
source "$(dirname "$0")/lib.sh"
create=$PM_BIN/pmcreate
restore=$PM_BIN/pmrestore
merge=$PM_BIN/pmmerge
private_rpmdb

# apply LABEL DELTA OLD NEW : the delta rebuilds NEW from the installed
# files and from OLD, byte for byte.
apply() {
  local label=$1 d=$2 old=$3 new=$4
  "$restore" "$d" "$T/inst.rpm" >"$T/.msgs" 2>&1 || fail "$label: installed ($(cat "$T/.msgs"))"
  cmp -s "$new" "$T/inst.rpm" || fail "$label: installed: rebuilt package differs"
  "$restore" -r "$old" "$d" "$T/file.rpm" >"$T/.msgs" 2>&1 || fail "$label: -r ($(cat "$T/.msgs"))"
  cmp -s "$new" "$T/file.rpm" || fail "$label: -r: rebuilt package differs"
}

# The header image of a package file (after lead and signature).
header_of() {
  python3 - "$1" <<'EOF'
import struct, sys
b = open(sys.argv[1], "rb").read()
il, dl = struct.unpack(">II", b[104:112])
h = 96 + 16 + 16 * il + dl + (-dl) % 8
il, dl = struct.unpack(">II", b[h + 8:h + 16])
sys.stdout.buffer.write(b[h:h + 16 + 16 * il + dl])
EOF
}

for payload in w9.gzdio w6.xzdio; do
  name=v4h${payload%%.*}
  old=$(mkrpm -n "$name" -v 1.0 -c "$payload" -P "$T/root")
  new=$(mkrpm -n "$name" -v 1.1 -c "$payload" -P "$T/root")
  rpm_install "$old"
  # rpm's database holds more than the package's header: what the diffed
  # delta proves by its MD5 is the header rebuilt from the installed one.
  header_of "$old" >"$T/pkg.hdr"
  "$PM_BIN/pminstquery" "$name-1.0-1" >"$T/inst.hdr"
  ! cmp -s "$T/pkg.hdr" "$T/inst.hdr" || fail "$name: installed header is the package's"
  v3=$T/$name-v3.pm
  "$create" -V 3 "$old" "$new" "$v3" >/dev/null || fail "$name: pmcreate -V 3"
  for mode in diff compress; do
    d=$T/$name-$mode.pm
    "$create" -V 4 --header "$mode" "$old" "$new" "$d" >/dev/null || fail "$name: pmcreate $mode"
    apply "$name $mode" "$d" "$old" "$new"
    "$restore" -c "$d" >"$T/.msgs" 2>&1 && [ ! -s "$T/.msgs" ] || fail "$name $mode: -c ($(cat "$T/.msgs"))"
    [ "$(stat -c %s "$d")" -lt "$(stat -c %s "$v3")" ] || fail "$name $mode: not smaller than version 3"
    # Still a package that names the target, with the delta's payload format.
    got=$(rpm -qp --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH} %{PAYLOADFORMAT} %{SOURCERPM}' "$d" 2>/dev/null)
    want=$(rpm -qp --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH} pmrf %{SOURCERPM}' "$new" 2>/dev/null)
    [ "$got" = "$want" ] || fail "$name $mode: rpm -qp reads '$got', wanted '$want'"
  done
  md5=$(md5sum <"$T/pkg.hdr" | cut -c1-32)
  oldsize=$(stat -c %s "$T/pkg.hdr")
  newsize=$(header_of "$new" | wc -c)
  "$restore" -i "$T/$name-diff.pm" | grep -qx "target header: $newsize bytes, diffed against the old header ($oldsize bytes, md5 $md5)" ||
    fail "$name: -i does not name the old header"
  "$restore" -i "$T/$name-compress.pm" | grep -qx "target header: $newsize bytes, in the internal data" ||
    fail "$name: -i does not say the header is in the internal data"
done

# Installed in another root (pmrestore -R): the old header comes from the
# database inside it.
if [ "$(id -u)" = 0 ]; then
  R=$T/sysroot
  mkdir -p "$R"
  rpm --root "$R" --initdb
  rold=$(mkrpm -n v4hroot -v 1.0)
  rnew=$(mkrpm -n v4hroot -v 1.1)
  rpm --root "$R" -i --nodeps --noscripts "$rold" 2>"$T/.rpmerr" || { cat "$T/.rpmerr" >&2; fail "rpm --root -i"; }
  "$create" -V 4 "$rold" "$rnew" "$T/root.pm" >/dev/null || fail "pmcreate root"
  "$restore" -R "$R" "$T/root.pm" "$T/root.rpm" >"$T/.msgs" 2>&1 || fail "-R ($(cat "$T/.msgs"))"
  cmp -s "$rnew" "$T/root.rpm" || fail "-R: rebuilt package differs"
fi

# Forged extensions (an uncompressed delta, so that the body can be found):
# an old header MD5 that no header has, and an old header longer than the
# source. Each stops with one line and status 1, and writes no package.
old=$(mkrpm -n v4hw9 -v 1.0 -c w9.gzdio -P "$T/root")
new=$(mkrpm -n v4hw9 -v 1.1 -c w9.gzdio -P "$T/root")
d=$T/plain.pm
"$create" -V 4 -z uncompressed "$old" "$new" "$d" >/dev/null || fail "pmcreate -z uncompressed"
header_of "$old" >"$T/pkg.hdr"
forge() {  # forge WHAT OUT: patches the extension's old length or MD5
  python3 - "$d" "$T/pkg.hdr" "$1" "$2" <<'EOF'
import hashlib, struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
hdr = open(sys.argv[2], "rb").read()
body = struct.pack(">IIII", 3, 20, len(hdr), 0)[:12] + hashlib.md5(hdr).digest()
at = data.find(body)
assert at > 0 and data.find(body, at + 1) < 0
if sys.argv[3] == "md5":
    data[at + 12] ^= 1
else:
    data[at + 8:at + 12] = struct.pack(">I", 0x7fffffff)
open(sys.argv[4], "wb").write(data)
EOF
}
# one_line STATUS PATTERN CMD... : CMD exits with STATUS and prints one line
# on standard error that matches the extended regular expression PATTERN.
one_line() {
  local want=$1 pattern=$2 st=0
  shift 2
  rm -f "$T/x.rpm"
  "$@" >/dev/null 2>"$T/.err" || st=$?
  [ "$st" = "$want" ] || fail "$* exited $st ($(cat "$T/.err"))"
  [ "$(wc -l <"$T/.err")" = 1 ] && grep -Eq "$pattern" "$T/.err" || fail "$*: stderr '$(cat "$T/.err")'"
  [ ! -e "$T/x.rpm" ] || fail "$*: wrote a package"
}
forge md5 "$T/badmd5.pm"
forge len "$T/badlen.pm"
one_line 1 "^$T/badmd5.pm: the header of v4hw9-1.0-1 is not the one the delta was made against \(" \
  "$restore" "$T/badmd5.pm" "$T/x.rpm"
one_line 1 "^$T/badmd5.pm: the header of $old is not the one the delta was made against \(" \
  "$restore" -r "$old" "$T/badmd5.pm" "$T/x.rpm"
one_line 1 "^$T/badlen.pm: corrupt delta: old header of 2147483647 bytes in a source of [0-9]+$" \
  "$restore" "$T/badlen.pm" "$T/x.rpm"
# The unforged one applies (the patterns matched what forge changed).
apply plain "$d" "$old" "$new"

# A package against itself (-u): the old data comes from the new payload,
# which the target header precedes in memory.
"$create" -V 4 -u "$old" "$T/self.pm" >/dev/null || fail "pmcreate -u"
apply self "$T/self.pm" "$old" "$old"

# A window (-m) carries the header in the internal data.
"$create" -V 4 -m 1 "$old" "$new" "$T/win.pm" >/dev/null || fail "pmcreate -m"
"$restore" -i "$T/win.pm" | grep -q "in the internal data" || fail "-m: header not in the internal data"
apply window "$T/win.pm" "$old" "$new"
expect_fail 1 "--header needs a version 4 standard delta" "$create" -r -V 4 --header diff "$old" "$new" "$T/r.pm"
expect_fail 1 "--header needs a version 4 standard delta" "$create" --header diff "$old" "$new" "$T/r.pm"
expect_fail 1 "unknown header mode: zip" "$create" -V 4 --header zip "$old" "$new" "$T/r.pm"

# pmmerge: a chain whose first delta carries its header gives the combined
# delta; one whose first delta diffs against a header the chain does not
# hold needs that header (-O).
v12=$(mkrpm -n v4hw9 -v 1.2 -c w9.gzdio -P "$T/root")
"$create" -V 4 --header compress "$old" "$new" "$T/c1.pm" >/dev/null || fail "pmcreate c1"
"$create" -V 4 "$old" "$new" "$T/d1.pm" >/dev/null || fail "pmcreate d1"
for mode in diff compress; do
  "$create" -V 4 --header "$mode" "$new" "$v12" "$T/2$mode.pm" >/dev/null || fail "pmcreate 2$mode"
  "$merge" "$T/c1.pm" "$T/2$mode.pm" "$T/m$mode.pm" >/dev/null || fail "pmmerge c1 2$mode"
  apply "merged $mode" "$T/m$mode.pm" "$old" "$v12"
done
expect_fail 1 "$T/2diff.pm: cannot combine: the target header of $T/d1.pm is diffed against an old header that the chain does not hold (give the first old package with -O, or make the first delta with --header compress)" \
  "$merge" "$T/d1.pm" "$T/2diff.pm" "$T/x.pm"
# With the first old package (-O) the diffed chain combines too; another
# package is refused by the header's MD5.
"$merge" -O "$old" "$T/d1.pm" "$T/2diff.pm" "$T/mO.pm" >/dev/null || fail "pmmerge -O"
apply "merged -O" "$T/mO.pm" "$old" "$v12"
one_line 1 "^$T/d1.pm: the header of $new is not the one the delta was made against \(" \
  "$merge" -O "$new" "$T/d1.pm" "$T/2diff.pm" "$T/x.rpm"
"$create" -V 3 "$new" "$v12" "$T/2v3.pm" >/dev/null || fail "pmcreate 2v3"
expect_fail 1 "cannot combine pakmorph of different types" "$merge" "$T/c1.pm" "$T/2v3.pm" "$T/x.pm"
echo ok
