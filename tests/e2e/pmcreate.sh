# pmcreate on real packages: command-line and input errors with their
# messages and exit status, the verbose and statistics lines, the sequence
# file, -z variants, self deltas and package lists (-p).
source "$(dirname "$0")/lib.sh"
C=$PM_BIN/pmcreate
R=$PM_BIN/pmrestore

old=$(mkrpm -n pmcr -v 1.0)
new=$(mkrpm -n pmcr -v 1.1)
usage="usage: pmcreate [-l <file>] [-s seq] oldrpm newrpm pakmorph"

# patch_main FILE TAG VALUE: replaces the first value of TAG in the main
# header (a string of the same length, or an INT32); VALUE count=N sets the
# entry's count instead.
patch_main() {
  python3 - "$@" <<'PY'
import struct, sys
path, tag, value = sys.argv[1], int(sys.argv[2]), sys.argv[3]
d = bytearray(open(path, "rb").read())
def header_at(off):
    n, dl = struct.unpack(">II", d[off + 8:off + 16])
    return n, dl, off + 16, off + 16 + 16 * n
n, dl, _, _ = header_at(96)
main = 96 + 16 + 16 * n + ((dl + 7) & ~7)
n, dl, index, store = header_at(main)
for i in range(n):
    t, ty, off, cnt = struct.unpack(">IIII", d[index + 16 * i:index + 16 * i + 16])
    if t == tag:
        if value.startswith("count="):
            d[index + 16 * i + 12:index + 16 * i + 16] = struct.pack(">I", int(value[6:]))
        elif ty == 6:
            assert d[store + off:store + off + len(value)] != value.encode()
            d[store + off:store + off + len(value)] = value.encode()
        else:
            d[store + off:store + off + 4] = struct.pack(">I", int(value))
        break
else:
    sys.exit("no tag %d" % tag)
open(path, "wb").write(d)
PY
}

# ---- command lines ----
for args in "" "$old" "$old $new" "$old $new d x" "-p $old $new d" "-u $old $new d" "-u" \
            "-x $old $new d" "-V" "-p -u a b c d e"; do
  # shellcheck disable=SC2086
  expect_fail 1 "$usage" "$C" $args
done
[ ! -s "$T/.out" ] || fail "usage error wrote to standard output"
expect_fail 1 "illegal version: 5" "$C" -V 5 "$old" "$new" "$T/d"
# Numbers are taken whole: a malformed or negative one is refused, never read
# as the number it starts with (or as 0).
for v in x 3x "" " 3" +3 99999999999999999999; do
  expect_fail 1 "illegal version: $v" "$C" -V "$v" "$old" "$new" "$T/d"
done
for m in abc -5 1x 0x10; do
  expect_fail 1 "illegal window size: $m" "$C" -m "$m" "$old" "$new" "$T/d"
done
for z in gzip.x foo off "xz,rpm" "gzip.10" "GZIP"; do
  expect_fail 1 "unknown compression type: ${z#xz,}" "$C" -z "$z" "$old" "$new" "$T/d"
done
expect_fail 1 "$T/nosuch: No such file or directory" "$C" -l "$T/nosuch" "$old" "$new" "$T/d"
for m in fast HASH ""; do
  expect_fail 1 "unknown diff method: $m" "$C" -M "$m" "$old" "$new" "$T/d"
done
[ ! -e "$T/d" ] || fail "a failed run left a delta"

# ---- bad inputs ----
echo "this is not a package" > "$T/text"
head -c 50 "$new" > "$T/short"
cp "$new" "$T/v2.rpm"; printf '\002' | dd of="$T/v2.rpm" bs=1 seek=4 conv=notrunc 2>/dev/null
head -c 96 "$new" > "$T/leadonly"
head -c 150 "$new" > "$T/cutsig"
siglen=$(python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(); n,l=struct.unpack('>II',d[104:112]); print(96+16+16*n+((l+7)&~7))" "$new")
head -c "$((siglen + 40))" "$new" > "$T/cuthdr"
{ cat "$new"; echo junk; } > "$T/junk.rpm"
cp "$new" "$T/fmt.rpm"; patch_main "$T/fmt.rpm" 1124 cpiX
cp "$old" "$T/algo.rpm"; patch_main "$T/algo.rpm" 5011 3
cp "$old" "$T/algo0.rpm"; patch_main "$T/algo0.rpm" 5011 count=0
cp "$old" "$T/modes.rpm"; patch_main "$T/modes.rpm" 1030 count=3
expect_fail 1 "$T/text: not a rpm" "$C" "$T/text" "$new" "$T/d"
expect_fail 1 "$T/short: not a rpm" "$C" "$old" "$T/short" "$T/d"
expect_fail 1 "$T/v2.rpm: not a v3 rpm or not new header styles" "$C" "$T/v2.rpm" "$new" "$T/d"
expect_fail 1 "could not read signature header" "$C" "$T/leadonly" "$new" "$T/d"
expect_fail 1 $'header read error\ncould not read signature header' "$C" "$T/cutsig" "$new" "$T/d"
expect_fail 1 $'header read error\ncould not read header' "$C" "$old" "$T/cuthdr" "$T/d"
expect_fail 1 "$T/nosuch: No such file or directory" "$C" "$old" "$T/nosuch" "$T/d"
expect_fail 1 "junk at end of payload" "$C" "$old" "$T/junk.rpm" "$T/d"
expect_fail 1 "payload format is not cpio" "$C" "$old" "$T/fmt.rpm" "$T/d"
expect_fail 1 "Unknown digest type: 3" "$C" "$T/algo.rpm" "$new" "$T/d"
# An empty FILEDIGESTALGO means MD5, which SHA-256 digest texts are not.
expect_fail 1 "parsehex: string too long" "$C" "$T/algo0.rpm" "$new" "$T/d"
[ ! -e "$T/d" ] || fail "a failed run left a delta"
# Files beyond a short FILEMODES array are not described by the header.
"$C" -vv "$T/modes.rpm" "$new" "$T/d" > "$T/vm" || fail "short FILEMODES"
grep -qxF "  not found:      10/10 = 100.0%" "$T/vm" || fail "short FILEMODES: $(grep found "$T/vm")"

# ---- verbose lines, statistics, sequence file ----
"$C" -v -s "$T/seq" "$old" "$new" "$T/d" > "$T/v1"
cat > "$T/v1.want" <<'EOF'
reading new rpm...
reading old rpm...
files used:      12/13 = 92.3%
files skipped:    1/13 = 7.7%
  file flags:      1/1 = 100.0%
creating diff...
writing pakmorph...
EOF
diff "$T/v1.want" "$T/v1" || fail "-v lines"
seqline=$(cat "$T/seq")
[[ $seqline =~ ^pmcr-1.0-1-[0-9a-f]{32}[0-9a-f]+$ ]] || fail "sequence file line: $seqline"
[ "$("$R" -i "$T/d" | grep '^sequence: ')" = "sequence: $seqline" ] || fail "sequence file differs from the delta"

"$C" -vv "$old" "$new" - > "$T/d2" 2> "$T/v2"
cmp -s "$T/d" "$T/d2" || fail "delta on standard output differs"
"$C" - "$new" "$T/d2" < "$old" && cmp -s "$T/d" "$T/d2" || fail "old package from standard input"
"$C" "$old" - "$T/d2" < "$new" && cmp -s "$T/d" "$T/d2" || fail "new package from standard input"
for line in "Old: $old" "New: $new" "USING FILE opt/pmtest/pmcr/share/data.txt" \
            "USING SYMLINK opt/pmtest/pmcr/lib/libpmcr.so" "USING ELEMENT opt/pmtest/pmcr/emptydir" \
            "skipping opt/pmtest/pmcr/etc/pmcr.conf: bad file flags" "sequence: ${seqline:43}"; do
  grep -qxF "$line" "$T/v2" || fail "-vv misses '$line'"
done

# -l: a pruned file, by either spelling.
printf '/opt/pmtest/pmcr/share/data.txt\n./opt/pmtest/pmcr/bin/pmcr-tool\n' > "$T/prune"
"$C" -vv -l "$T/prune" "$old" "$new" "$T/d" > "$T/vl"
grep -qxF "skipping opt/pmtest/pmcr/share/data.txt: pruned" "$T/vl" || fail "-l data.txt"
grep -qxF "skipping opt/pmtest/pmcr/bin/pmcr-tool: pruned" "$T/vl" || fail "-l tool"
grep -qxF "  pruned:          2/3 = 66.7%" "$T/vl" || fail "-l statistics"

# ---- -z: the delta's compression and add data (the report names kinds) ----
info() { "$R" -i "$T/d" | grep "^$1: " | cut -d' ' -f"$2"-; }
for z in "rpm:gzip:bzip" "rpm,bzip2:gzip:bzip" "xz,off:xz:" "gzip.6:gzip:bzip" "lzma.4:lzma:bzip" \
         "bzip2,gzip.6:bzip:gzip" "uncompressed,xz:uncomp.:xz"; do
  IFS=: read -r arg comp add <<< "$z"
  "$C" -z "$arg" "$old" "$new" "$T/d"
  [ "$(info "pakmorph compression" 3)" = "$comp" ] || fail "-z $arg: delta compression"
  [ "$(info "compressed add data compression" 5)" = "$add" ] || fail "-z $arg: add data compression"
  if [ -z "$add" ]; then [ "$(info "compressed add data size" 5)" = 0 ] || fail "-z $arg: add data"; fi
done
xold=$(mkrpm -n pmcr -v 1.0 -c w6.xzdio)
xnew=$(mkrpm -n pmcr -v 1.1 -c w6.xzdio)
"$C" "$xold" "$xnew" "$T/d"
[ "$(info "pakmorph compression" 3)" = xz ] || fail "xz payload: delta compression"
[ "$(info "target payload compression" 4)" = xz.6 ] || fail "xz payload: target compression"
# A gzip payload written at level 6 (PAYLOADFLAGS "6") is plain gzip of level 6.
"$C" "$(mkrpm -n pmcr -v 1.0 -c w6.gzdio)" "$(mkrpm -n pmcr -v 1.1 -c w6.gzdio)" "$T/d"
[ "$(info "target payload compression" 4)" = gzip.6 ] || fail "level 6 gzip payload"

# ---- self deltas ----
"$C" -u -r -s "$T/seq" "$new" "$T/d"
sigmd5=$(rpm -qp --qf '%{SIGMD5}' "$new" 2>/dev/null)
[ "$(cat "$T/seq")" = "pmcr-1.1-1-$sigmd5" ] || fail "-u -r sequence is not the signature MD5"
[ "$(info "pakmorph type" 3)" = "rpm-only, no diff" ] || fail "-u -r type"
"$C" -u "$new" "$T/d" && "$C" -u - "$T/d2" < "$new" && cmp -s "$T/d" "$T/d2" || fail "-u from standard input"
"$C" -v -u "$new" "$T/d" > "$T/vu"
head -n1 "$T/vu" | grep -qxF "reading rpm..." || fail "-u verbose"
! grep -q "reading old rpm" "$T/vu" || fail "-u read an old package"
expect_fail 1 "could not read signature header" "$C" -u -r "$T/leadonly" "$T/d"

# ---- package lists (-p) ----
mold=$(mkrpm -n pmcrm -v 1.0 -d md5)
mnew=$(mkrpm -n pmcrm -v 1.1 -d md5)
mother=$(mkrpm -n pmcrm -v 2.0 -d md5)
# list_of RPM OUT [UNPATCHED [WRONGMD5]]: a package list of RPM's files; the
# named file is marked unpatched, and its digest can be made wrong.
list_of() {
  rpm -qp --qf '%{NAME}\n%{VERSION}-%{RELEASE}\n[%{FILENAMES}\t%{FILEMODES}\t%{FILESIZES}\t%{FILEDIGESTS}\n]' \
    "$1" 2>/dev/null | python3 -c '
import json, sys
lines = sys.stdin.read().splitlines()
unpatched, wrong = (sys.argv[1:] + ["", ""])[:2]
entries = []
for l in lines[2:]:
    name, mode, size, md5 = l.split("\t")
    e = {"name": "." + name, "mode": int(mode), "size": int(size)}
    if int(size):
        e["md5"] = "00" * 16 if name == wrong or not md5 else md5
    entries.append(e)
d = {"name": lines[0], "evr": lines[1], "entries": entries}
if unpatched:
    d["strings"] = ["patch"]
    d["unpatched"] = [unpatched.lstrip("/")]
print(json.dumps(d))' "${@:3}" > "$T/list.json"
  python3 "$PM_SRC/tests/fixtures/mkpkglist.py" "$T/list.json" "$2"
}
list_of "$mold" "$T/l1"
list_of "$mold" "$T/l1bad" "" /opt/pmtest/pmcrm/share/data.txt
list_of "$mold" "$T/l2" /opt/pmtest/pmcrm/share/data.txt
list_of "$mother" "$T/lother"

"$C" -p "$T/l1" "$mold" "$mold" "$mnew" "$T/d" || fail "-p with list2 a package"
"$C" -p "$T/l1" "$T/l2" "$mold" "$mnew" "$T/d" || fail "-p with list2 a list"
"$C" -vv -p "$T/l1bad" "$T/l2" "$mold" "$mnew" "$T/d" > "$T/vp"
grep -qxF "skipping opt/pmtest/pmcrm/share/data.txt: unpatched but different" "$T/vp" || fail "-p unpatched"
grep -qxF "  unpatched:       1/2 = 50.0%" "$T/vp" || fail "-p statistics"
"$C" -vv -p "$T/l1" "$T/l2" "$mold" "$mnew" "$T/d" > "$T/vp"
grep -qxF "USING FILE opt/pmtest/pmcrm/share/data.txt" "$T/vp" || fail "-p unpatched and equal"

expect_fail 1 "pinfo rpmlist1 (pmcrm-2.0-1) does not match rpm (pmcrm-1.0-1)" \
  "$C" -p "$T/lother" "$T/l2" "$mold" "$mnew" "$T/d"
expect_fail 1 "pinfo rpmlist2 (pmcrm-2.0-1) does not match rpm (pmcrm-1.0-1)" \
  "$C" -p "$T/l1" "$mother" "$mold" "$mnew" "$T/d"
expect_fail 1 "pinfo rpmlist2 (pmcrm-2.0-1) does not match rpm (pmcrm-1.0-1)" \
  "$C" -p "$T/l1" "$T/lother" "$mold" "$mnew" "$T/d"
printf 'RP' > "$T/tiny"
expect_fail 1 "$T/tiny: not a rpm or rpmlist" "$C" -p "$T/l1" "$T/tiny" "$mold" "$mnew" "$T/d"
expect_fail 1 "$T/text: not an rpml file" "$C" -p "$T/text" "$T/l2" "$mold" "$mnew" "$T/d"
# A list2 without the magic is still read as a list (here: one that ends early).
expect_fail 1 "rpmlgetfn: EOF reached!" "$C" -p "$T/l1" "$T/text" "$mold" "$mnew" "$T/d"
expect_fail 1 "$T/nosuch: No such file or directory" "$C" -p "$T/nosuch" "$T/l2" "$mold" "$mnew" "$T/d"
# SHA-256 digests cannot be compared with a list's MD5s.
expect_fail 1 "parsehex: string too long" "$C" -p "$T/l1" "$old" "$old" "$new" "$T/d"
echo ok
