#!/usr/bin/env bash
# isoshard on real images: make/list/listiso agree, extract gives the package
# files, assemble and fill rebuild the image byte for byte, damaged packages
# in place are named, and the keys of binary, source and odd packages.
source "$(dirname "$0")/lib.sh"
S="$PM_BIN/isoshard"

bin=$(mkrpm -n shardbin)
big=$(mkrpm -n shardbig -x many=300 -k 300 -c w6.xzdio)  # header spans many blocks
src=$(mkrpm -n shardsrc -x src)
nosrc=$(mkrpm -n shardnosrc -x nosource)

# patch_name PKG OUT VALUE: copy of PKG whose header NAME string starts with
# the bytes of VALUE (same length or shorter, zero-terminated in place), with
# the signature's MD5 entry fixed to match.
patch_name() {
  python3 - "$@" <<'PY'
import hashlib, struct, sys
src, out, value = sys.argv[1], sys.argv[2], sys.argv[3].encode()
d = bytearray(open(src, "rb").read())
c, dl = struct.unpack(">II", d[104:112])
h = 112 + 16 * c + ((dl + 7) & ~7)
c2, _ = struct.unpack(">II", d[h + 8:h + 16])
store = h + 16 + 16 * c2
for i in range(c2):
    tag, typ, off, cnt = struct.unpack(">IIII", d[h + 16 + 16 * i:h + 32 + 16 * i])
    if tag == 1000:
        d[store + off:store + off + len(value) + 1] = value + b"\0"
# Keep the signature's MD5 of header and payload right.
for i in range(c):
    tag, typ, off, cnt = struct.unpack(">IIII", d[112 + 16 * i:128 + 16 * i])
    if tag == 1004:
        d[112 + 16 * c + off:112 + 16 * c + off + 16] = hashlib.md5(d[h:]).digest()
open(out, "wb").write(d)
PY
}

tree=$T/tree
mkdir -p "$tree/RPMS/noarch" "$tree/SRPMS" "$tree/other" "$tree/dup"
cp "$bin" "$tree/RPMS/noarch/shardbin-1.0-1.noarch.rpm"
ln "$tree/RPMS/noarch/shardbin-1.0-1.noarch.rpm" "$tree/dup/shardbin-1.0-1.noarch.rpm"
cp "$big" "$tree/RPMS/noarch/shardbig-1.0-1.noarch.rpm"
cp "$bin" "$tree/RPMS/noarch/shardbin-1.0-1.noarch.delta.rpm"
cp "$src" "$tree/SRPMS/shardsrc-1.0-1.src.rpm"
cp "$src" "$tree/SRPMS/shardsrc-1.0-1.spm"
cp "$nosrc" "$tree/SRPMS/shardnosrc-1.0-1.nosrc.rpm"
patch_name "$bin" "$tree/other/spaced.rpm" "shar bin"
patch_name "$bin" "$tree/other/empty.rpm" ""
head -c 5000 /dev/urandom > "$tree/other/notapackage.rpm"
head -c 300000 /dev/urandom > "$tree/other/random.bin"
echo "readme" > "$tree/README"
xorriso -as mkisofs -R -quiet -o "$T/image.iso" "$tree" 2>/dev/null
img=$T/image.iso

"$S" listiso "$img" > "$T/listiso"
cut -d' ' -f3 "$T/listiso" | sort > "$T/keys"
sort > "$T/keys.want" <<'EOF'
shardbig.noarch
shardbin.noarch
shardbin.noarch.delta
shardnosrc.nosrc
shardsrc.src
shardsrc.src
unknown.noarch
unknown.unknown
EOF
diff -u "$T/keys.want" "$T/keys" || fail "listiso keys"
grep -Eqv '^[0-9a-f]{10}:[0-9a-f]{8} [0-9a-f]{64} [^ ]+$' "$T/listiso" && fail "list line format"
# The lead/signature digest (first H bytes) and the signature's MD5 entry.
line=$(grep ' shardbig.noarch$' "$T/listiso")
leadsig=$(python3 -c "
import hashlib, struct, sys
d = open(sys.argv[1], 'rb').read()
c, n = struct.unpack('>II', d[104:112])
print(hashlib.md5(d[:112 + 16 * c + ((n + 7) & ~7)]).hexdigest())
" "$big")
[ "${line:20:32}" = "$leadsig" ] || fail "lead/signature digest"
[ "${line:52:32}" = "$(rpm -qp --qf '%{SIGMD5}' "$big" 2>/dev/null)" ] || fail "signature digest"

# make then list prints what listiso prints; the shard can go to standard output.
"$S" make "$img" "$T/image.pmsh"
"$S" list "$T/image.pmsh" > "$T/list"
diff -u "$T/listiso" "$T/list" || fail "list differs from listiso"
"$S" make - - < "$img" > "$T/stdio.pmsh"
"$S" list - < "$T/stdio.pmsh" | cmp -s - "$T/listiso" || fail "list of a shard made through stdio"
[ "$(head -c 8 "$T/image.pmsh" | od -An -tx1 | tr -d ' ')" = 504d534800000002 ] || fail "shard intro"

# extract every range: the files are the packages, byte for byte.
mkdir "$T/pkgs"
while read -r range _ key; do
  "$S" extract "$img" "$range" "$T/pkgs/$range"
  case $key in
    shardbig.*) want=$big ;; shardbin.*) want=$bin ;; shardsrc.*) want=$src ;;
    shardnosrc.*) want=$nosrc ;; unknown.noarch) want=$tree/other/spaced.rpm ;;
    unknown.unknown) want=$tree/other/empty.rpm ;; *) fail "key $key" ;;
  esac
  cmp "$want" "$T/pkgs/$range" || fail "extract $range ($key)"
done < "$T/listiso"
# Upper-case digits, standard input and output.
range=$(grep ' shardnosrc.nosrc$' "$T/listiso" | cut -c1-19)
"$S" extract - "${range^^}" - < "$img" | cmp - "$nosrc" || fail "extract through stdio"

# assemble rebuilds the image.
"$S" assemble "$T/image.pmsh" "$T/pkgs" "$T/assembled.iso"
cmp "$img" "$T/assembled.iso" || fail "assembled image differs"
"$S" assemble - "$T/pkgs" - < "$T/image.pmsh" | cmp - "$img" || fail "assemble through stdio"

# fill: an image file holding only the package bytes, longer or shorter than
# the image, is completed; -m prints the image's MD5.
want_md5=$(md5sum < "$img" | cut -c1-32)
size=$(stat -c %s "$img")
place_packages() {  # FILE SIZE: zero file of SIZE bytes with the packages in place
  truncate -s 0 "$1"
  truncate -s "$2" "$1"
  while read -r range _; do
    dd if="$T/pkgs/$range" of="$1" bs=2048 seek=$((0x${range:0:10} / 2048)) conv=notrunc status=none
  done < "$T/listiso"
}
last=$(tail -n1 "$T/listiso")
last_end=$((0x${last:0:10} + 0x${last:11:8}))
for fsize in $((size + 12345)) "$last_end"; do
  place_packages "$T/fill.iso" "$fsize"
  got=$("$S" fill -m "$T/image.pmsh" "$T/fill.iso")
  cmp "$img" "$T/fill.iso" || fail "fill of a $fsize-byte file"
  [ "$got" = "$want_md5" ] || fail "fill -m printed $got"
done
place_packages "$T/fill.iso" "$size"
"$S" fill "$T/image.pmsh" "$T/fill.iso" > "$T/out"
[ ! -s "$T/out" ] && cmp -s "$img" "$T/fill.iso" || fail "fill without -m"
# Image "-": standard output open for reading and writing; the digest goes to
# standard error.
place_packages "$T/fill.iso" "$size"
"$S" fill -m - - < "$T/image.pmsh" 1<>"$T/fill.iso" 2>"$T/err"
cmp "$img" "$T/fill.iso" && [ "$(cat "$T/err")" = "$want_md5" ] || fail "fill of standard output"
expect_fail 1 "fill: standard output is not a file open for reading and writing" \
  "$S" fill "$T/image.pmsh" -

# Damaged packages in place are named by their offset.
pick=$(grep ' shardbig.noarch$' "$T/listiso")
off=$((0x${pick:0:10})) len=$((0x${pick:11:8})) hexoff=$(printf %x "$off")
damage() {  # FILE POS: flips the byte at POS
  python3 -c "
import sys; f=open(sys.argv[1],'r+b'); f.seek(int(sys.argv[2])); b=f.read(1); f.seek(-1,1); f.write(bytes([b[0]^0xff]))
" "$1" "$2"
}
place_packages "$T/fill.iso" "$size"
damage "$T/fill.iso" $((off + len - 1))
expect_fail 1 "$hexoff: rpm header+payload does not match" "$S" fill "$T/image.pmsh" "$T/fill.iso"
place_packages "$T/fill.iso" "$size"
damage "$T/fill.iso" $((off + 20))
expect_fail 1 "$hexoff: rpm lead+signature does not match" "$S" fill "$T/image.pmsh" "$T/fill.iso"
place_packages "$T/fill.iso" "$size"
damage "$T/fill.iso" "$off"
expect_fail 1 "$hexoff: not a rpm" "$S" fill "$T/image.pmsh" "$T/fill.iso"
# assemble checks both digests of every package file and the image's digest:
# a damaged payload or lead stops it, and no image is left behind.
cp -r "$T/pkgs" "$T/bad"
damage "$T/bad/${pick:0:19}" $((len - 1))
expect_fail 1 "$T/bad/${pick:0:19}: rpm does not match" "$S" assemble "$T/image.pmsh" "$T/bad" "$T/bad.iso"
[ ! -e "$T/bad.iso" ] || fail "assemble left a damaged image"
damage "$T/bad/${pick:0:19}" $((len - 1))
damage "$T/bad/${pick:0:19}" 20
expect_fail 1 "$T/bad/${pick:0:19}: rpm does not match" "$S" assemble "$T/image.pmsh" "$T/bad" "$T/bad.iso"
damage "$T/bad/${pick:0:19}" 0
expect_fail 1 "$T/bad/${pick:0:19}: not a rpm" "$S" assemble "$T/image.pmsh" "$T/bad" "$T/bad.iso"
rm "$T/bad/${pick:0:19}"
expect_fail 1 "$T/bad/${pick:0:19}: No such file or directory" \
  "$S" assemble "$T/image.pmsh" "$T/bad" "$T/bad.iso"

# An image without packages: the shard holds the whole image.
mkdir "$T/nopkg"
head -c 100000 /dev/urandom > "$T/nopkg/data.bin"
genisoimage -R -quiet -o "$T/nopkg.iso" "$T/nopkg"
"$S" make "$T/nopkg.iso" "$T/nopkg.pmsh"
[ -z "$("$S" list "$T/nopkg.pmsh")" ] || fail "list of an image without packages"
"$S" assemble "$T/nopkg.pmsh" "$T/nopkg" "$T/nopkg2.iso"
cmp "$T/nopkg.iso" "$T/nopkg2.iso" || fail "assemble without packages"
truncate -s 5000000 "$T/nopkg3.iso"
"$S" fill "$T/nopkg.pmsh" "$T/nopkg3.iso"
cmp "$T/nopkg.iso" "$T/nopkg3.iso" || fail "fill without packages"

# Images with CD-XA system use data ahead of the Rock Ridge entries
# (genisoimage -XA/-xa) give the same packages and round trip.
for xa in XA xa; do
  bash "$PM_SRC/tests/fixtures/mkiso.sh" -t genisoimage-$xa -o "$T/$xa.iso" "$tree" >/dev/null
  "$S" listiso "$T/$xa.iso" | cut -d' ' -f3 | sort | diff -u "$T/keys.want" - || fail "-$xa: listiso keys"
  "$S" make "$T/$xa.iso" "$T/$xa.pmsh"
  mkdir "$T/$xa-pkgs"
  while read -r range _; do
    "$S" extract "$T/$xa.iso" "$range" "$T/$xa-pkgs/$range"
  done < <("$S" list "$T/$xa.pmsh")
  "$S" assemble "$T/$xa.pmsh" "$T/$xa-pkgs" "$T/$xa.out.iso"
  cmp "$T/$xa.iso" "$T/$xa.out.iso" || fail "-$xa: assembled image differs"
done

echo "isoshard: ok"
