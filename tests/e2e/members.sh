# Version 4: gzip, bzip2 and xz files inside the payload are diffed by their
# contents and compressed again when the package is rebuilt, from the old
# package file and from the installed files, and through pmmerge.
source "$(dirname "$0")/lib.sh"
create=$PM_BIN/pmcreate
restore=$PM_BIN/pmrestore
merge=$PM_BIN/pmmerge

# page V LINES : a manual page of version V (words of a fixed pseudo-random
# sequence; every 61st line names the version).
page() {
  awk -v v="$1" -v n="$2" 'BEGIN {
    split("the a page of manual option file system returns value error when with for each line text is not", w, " ")
    s = 12345
    for (i = 1; i <= n; i++) {
      if (i % 61 == 0) { printf "line %d changed in version %s\n", i, v; continue }
      l = ""
      for (k = 0; k < 9; k++) { s = (s * 1103515245 + 12345) % 2147483648; l = l " " w[1 + int(s / 65536) % 20] }
      print i l
    }
  }'
}

# pkg V : the package pmmemb-1.V with its compressed files: gzip -9n (small:
# zlib reproduces it; large), gzip -6n (only gzip's own deflate reproduces
# it), bzip2, xz, and a gzip --rsyncable file that no setting reproduces.
pkg() {
  local v=$1 d=$PM_FIXTURES/members-$1 f args=()
  mkdir -p "$d"
  page "$v" 300 | gzip -9n >"$d/small.1.gz"
  page "$v" 6000 | gzip -9n >"$d/big.1.gz"
  page "$v" 3000 | gzip -6n >"$d/mid.1.gz"
  page "$v" 2000 | bzip2 -9 >"$d/page.bz2"
  page "$v" 2000 | xz -6 >"$d/page.xz"
  page "$v" 8000 | gzip -9n --rsyncable >"$d/rsync.gz"
  for f in small.1.gz big.1.gz mid.1.gz page.bz2 page.xz rsync.gz; do args+=(-f "$d/$f:share/$f"); done
  mkrpm -n pmmemb -v "1.$v" -P "$T/root" -c w6.xzdio "${args[@]}"
}
p1=$(pkg 1) p2=$(pkg 2) p3=$(pkg 3)

# Five of the six files are reproduced, on both sides.
"$create" -v -V 4 "$p1" "$p2" "$T/s12.pm" >"$T/s12.out" || fail "pmcreate -V 4"
grep -q "^compressed files expanded: 5 old, 5 new$" "$T/s12.out" || fail "members found: $(grep expanded "$T/s12.out")"
"$restore" -i "$T/s12.pm" >"$T/info" || fail "pmrestore -i"
grep -q "^pakmorph version: 4$" "$T/info" || fail "-i version"
grep -q "^target members: 5 " "$T/info" || fail "-i target members: $(cat "$T/info")"
grep -q "^source members: 5 " "$T/info" || fail "-i source members"

# Rebuilt exactly: the standard and the package-only delta from the old
# package file; the default stays version 3 and larger.
for d in s12 r12; do
  [ $d = r12 ] && { "$create" -r -V 4 "$p1" "$p2" "$T/r12.pm" >/dev/null || fail "pmcreate -r -V 4"; }
  "$restore" -r "$p1" "$T/$d.pm" "$T/$d.rpm" || fail "$d: pmrestore -r"
  cmp -s "$p2" "$T/$d.rpm" || fail "$d: rebuilt package differs"
done
"$create" "$p1" "$p2" "$T/v3.pm" >/dev/null || fail "pmcreate v3"
"$restore" -i "$T/v3.pm" | grep -q "^pakmorph version: 3$" || fail "default version"
[ "$(stat -c %s "$T/s12.pm")" -lt "$(stat -c %s "$T/v3.pm")" ] || fail "version 4 delta not smaller"

# From the installed files.
private_rpmdb
rpm_install "$p1"
"$restore" "$T/s12.pm" "$T/inst.rpm" || fail "installed: pmrestore"
cmp -s "$p2" "$T/inst.rpm" || fail "installed: rebuilt package differs"
# An installed compressed file that differs is caught by its digest.
gz=$T/root/pmmemb/share/big.1.gz
cp -a "$gz" "$T/gz.orig"
printf 'X' | dd of="$gz" bs=1 seek=5000 conv=notrunc status=none
st=0; "$restore" "$T/s12.pm" "$T/bad.rpm" 2>"$T/.err" || st=$?
[ $st = 1 ] && [ "$(wc -l <"$T/.err")" = 1 ] || fail "damaged member: status $st, $(cat "$T/.err")"
cp -a "$T/gz.orig" "$gz"

# Chains: two version 4 deltas combine into one that rebuilds 1.3 from 1.1.
v4_chain "$p1" "$p2" "$p3"
# Windowed and bounded deltas expand the members that fit their bound: with
# windows of 1 MiB the files of up to 128 KiB, not big.1.gz or mid.1.gz;
# with windows of 10 MiB, or in 16 MiB of memory, all five.
for c in "w4 -m 4 3" "w40 -m 40 5" "b16 --memory 16777216 5"; do
  set -- $c
  for form in s r; do
    a=(); [ $form = r ] && a=(-r)
    roundtrip $form$1 "$p2" "$p3" -V 4 $2 $3 "${a[@]}" "$p2" "$p3"
    "$restore" -i "$T/$form$1.pm" | grep -q "^target members: $4 " ||
      fail "$form $2 $3: $("$restore" -i "$T/$form$1.pm" | grep "target members")"
  done
done
# Those with all five chain behind the in-memory delta; the one without
# big.1.gz expanded does not line up with it: refused, not rebuilt wrong.
for d in sw40 sb16; do
  "$merge" "$T/s12.pm" "$T/$d.pm" "$T/m$d.pm" >/dev/null || fail "$d: pmmerge"
  "$restore" -r "$p1" "$T/m$d.pm" "$T/m$d.rpm" || fail "$d: pmrestore merged"
  cmp -s "$p3" "$T/m$d.rpm" || fail "$d: merged delta rebuilds another package"
done
expect_fail 1 "$T/sw4.pm: cannot combine: its compressed old files do not line up with the previous delta's" \
  "$merge" "$T/s12.pm" "$T/sw4.pm" "$T/x.pm"
# Many members, each followed by a plain file, come out in file order while
# several are compressed at once: gzip and bzip2 files of a few lines to
# several pieces of input.
many() {
  local v=$1 d=$PM_FIXTURES/many-$1 i args=()
  mkdir -p "$d"
  for i in $(seq 1 24); do
    page "$v.$i" $((i * i * 9)) | { if [ $((i % 3)) = 0 ]; then bzip2 -9; else gzip -9n; fi; } >"$d/m$i"
    page "plain $v.$i" $((i * 7)) >"$d/p$i"
    args+=(-f "$d/m$i:share/m$i" -f "$d/p$i:share/p$i")
  done
  mkrpm -n pmmany -v "1.$v" -P "$T/root" -c w6.xzdio "${args[@]}"
}
# both_forms NAME OLD NEW COUNT: standard and -r version 4 deltas rebuild
# NEW exactly and carry COUNT members.
both_forms() {
  local form a
  for form in s r; do
    a=(); [ $form = r ] && a=(-r)
    roundtrip "$1$form" "$2" "$3" -V 4 "${a[@]}" "$2" "$3"
    "$restore" -i "$T/$1$form.pm" | grep -q "^target members: $4 " || fail "$1 $form: members"
  done
}
both_forms many "$(many 1)" "$(many 2)" 24
# Files that only the gzip program reproduces, one after another: the
# rebuilder hands several at a time to one run of the program, and each
# still comes out as its own run makes it.
programmed() {
  local v=$1 d=$PM_FIXTURES/programmed-$1 i args=()
  mkdir -p "$d"
  for i in $(seq 10 21); do
    page "$v.$i" $((i * 150)) | gzip -6n >"$d/g$i.gz"
    args+=(-f "$d/g$i.gz:share/man/g$i.gz")
  done
  mkrpm -n pmprogrammed -v "1.$v" -P "$T/root" -c w9.gzdio "${args[@]}"
}
both_forms programmed "$(programmed 1)" "$(programmed 2)" 12
echo ok
