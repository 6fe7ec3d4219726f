#!/usr/bin/env bash
# pmisocreate / pmisorestore on real images: packages in every payload
# compression, changed, unchanged, added and removed between the images, a
# package listed in two directories and other files. The rebuilt image must be
# identical to the new one and both programs must print its MD5.
source "$PM_SRC/tests/e2e/lib.sh"

mkiso() { bash "$PM_SRC/tests/fixtures/mkiso.sh" "$@" >/dev/null; }

# put DIR NAME VERSION PAYLOAD: a package under its usual file name.
put() {
  local dir=$1 name=$2 ver=$3 payload=$4
  mkdir -p "$dir"
  cp "$(mkrpm -n "$name" -v "$ver" -c "$payload" -k 96)" "$dir/$name-$ver-1.noarch.rpm"
}

# Old image: six packages, one per payload compression, plus one that goes.
# New image: five of them in a new version, one unchanged (same file), one new
# package, and the xz one hard-linked into a second directory.
declare -A comp=([isogz9]=w9.gzdio [isogz6]=w6.gzdio [isobz9]=w9.bzdio [isoxz6]=w6.xzdio
                 [isoxz2]=w2.xzdio [isolz7]=w7.lzdio)
old=$T/old new=$T/new
for n in "${!comp[@]}"; do
  put "$old/RPMS" "$n" 1.0 "${comp[$n]}"
  if [ "$n" = isoxz2 ]; then
    put "$new/RPMS" "$n" 1.0 "${comp[$n]}"
  else
    put "$new/RPMS" "$n" 1.1 "${comp[$n]}"
  fi
done
put "$old/RPMS" isogone 1.0 w9.gzdio
put "$new/RPMS" isofresh 2.0 w6.xzdio
mkdir -p "$new/extra"
ln "$new/RPMS/isoxz6-1.1-1.noarch.rpm" "$new/extra/isoxz6-1.1-1.noarch.rpm"
for d in "$old" "$new"; do
  mkdir -p "$d/doc"
  head -c 50000 /dev/urandom > "$d/doc/blob.bin"
  echo "not a package" > "$d/doc/fake.rpm"
  seq 1 20000 > "$d/doc/numbers.txt"
done
echo "release notes of the new image" > "$new/doc/NOTES"

# check_pair OLD.iso NEW.iso TAG [PMISOCREATE-OPTIONS...]: delta, rebuild, compare.
check_pair() {
  local o=$1 n=$2 tag=$3
  shift 3
  "$PM_BIN/pmisocreate" "$@" "$o" "$n" "$T/$tag.delta" > "$T/$tag.create" \
    || fail "$tag: pmisocreate failed: $(cat "$T/$tag.create")"
  "$PM_BIN/pmisorestore" "$o" "$T/$tag.delta" "$T/$tag.out.iso" > "$T/$tag.restore" \
    || fail "$tag: pmisorestore failed: $(cat "$T/$tag.restore")"
  cmp -s "$n" "$T/$tag.out.iso" || fail "$tag: rebuilt image differs"
  local sum
  sum=$(md5sum < "$n" | cut -d' ' -f1)
  grep -qx "iso md5sum is: $sum" "$T/$tag.create" || fail "$tag: pmisocreate printed another md5"
  grep -qx "iso successfully re-created, md5sum: $sum" "$T/$tag.restore" \
    || fail "$tag: pmisorestore printed another md5"
  # Images of plain gzip packages keep the format's version 2.
  [ "$(head -c 8 "$T/$tag.delta" | od -An -tx1 | tr -d ' \n')" = 504d444900000002 ] ||
    fail "$tag: delta magic and version"
}

# want FILE LINE: FILE holds LINE (a fixed string, percentage cut off).
want() { sed 's/ *[0-9.]*%$//' "$1" | grep -qxF "$2" || fail "$1: no line '$2'"; }

# genisoimage -XA/-xa put CD-XA data ahead of every record's Rock Ridge entries.
for tool in xorriso genisoimage genisoimage-XA genisoimage-xa; do
  mkiso -t $tool -o "$T/old-$tool.iso" "$old"
  mkiso -t $tool -o "$T/new-$tool.iso" "$new"
  check_pair "$T/old-$tool.iso" "$T/new-$tool.iso" $tool
  c=$T/$tool.create
  want "$c" "$T/old-$tool.iso: 7 rpms"
  want "$c" "$T/new-$tool.iso: 8 rpms"
  want "$c" "isogz9.noarch (gzip): creating delta..."
  want "$c" "isogz6.noarch (gzip.6): creating delta..."
  want "$c" "isobz9.noarch (bzip): creating delta..."
  want "$c" "isoxz6.noarch (xz.6): creating delta..."
  want "$c" "isolz7.noarch (lzma.7): creating delta..."
  want "$c" "isoxz2.noarch: unchanged..."
  want "$c" "isofresh.noarch: not found in old iso..."
  # The package listed twice has one payload and one record.
  [ "$(grep -c '^isoxz6.noarch' "$c")" = 1 ] || fail "$tool: isoxz6 recorded more than once"
  r=$T/$tool.restore
  want "$r" "isogz6.noarch (gzip.6): applying delta"
  want "$r" "isoxz2.noarch: copying unchanged payload"
  want "$r" "isofresh.noarch: verbatim copy"
done

# Both match searches by name (the default runs both and keeps the smaller).
check_pair "$T/old-xorriso.iso" "$T/new-xorriso.iso" hash -M hash
check_pair "$T/old-xorriso.iso" "$T/new-xorriso.iso" sufsort -M sufsort

# Payload diffs in bounded memory, with budgets far below the payloads, in
# every payload compression.
check_pair "$T/old-xorriso.iso" "$T/new-xorriso.iso" bounded --memory 64K
check_pair "$T/old-xorriso.iso" "$T/new-xorriso.iso" bounded-sufsort -M sufsort --memory 64K

# Large packages whose files grow, shrink, move and are renamed: in bounded
# memory the delta stays close to the one made in memory, and pmisocreate
# stays within a data limit under which the in-memory diff runs out (the
# payload diff in memory needs about 60 MB); without an option the limit
# makes it bound the diff by itself.
for v in 1 2; do
  mkdir -p "$T/big$v/RPMS"
  cp "$(mkrpm_fileset pmbud "$v" 1500 -k 6000 -x shuffle,many=30)" "$T/big$v/RPMS/pmbud.rpm"
  cp "$old/doc/numbers.txt" "$T/big$v/"
  mkiso -o "$T/big$v.iso" "$T/big$v"
done
check_pair "$T/big1.iso" "$T/big2.iso" big
# The bound is against the suffix sort's in-memory delta, a reference that
# does not move with the automatic choice (which keeps the block hash's here,
# about half its size; the bounded delta is about 1.4 times that one).
check_pair "$T/big1.iso" "$T/big2.iso" big-sufsort -M sufsort
check_pair "$T/big1.iso" "$T/big2.iso" big-bounded --memory 4M
( ulimit -d 40000; check_pair "$T/big1.iso" "$T/big2.iso" big-limited --memory 4M )
( ulimit -d 40000; check_pair "$T/big1.iso" "$T/big2.iso" big-default )
for d in big-bounded big-default; do
  [ "$(stat -c %s "$T/$d.delta")" -le $(( $(stat -c %s "$T/big-sufsort.delta") * 13 / 10 )) ] ||
    fail "$d: $(stat -c %s "$T/$d.delta") bytes, in memory $(stat -c %s "$T/big-sufsort.delta")"
done

# Repeated packages in os/ and updates/ trees. A payload identical to any
# old one is an unchanged record, under whatever file name it comes; the
# others are diffed against an old package of their name.
put "$T/rold/os" isorep 1.0 w9.gzdio
put "$T/rold/updates" isorep 1.1 w9.gzdio
put "$T/rnew/os" isorep 1.0 w9.gzdio
put "$T/rnew/updates" isorep 1.2 w9.gzdio
mkdir -p "$T/rnew/extra"
cp "$T/rold/updates/isorep-1.1-1.noarch.rpm" "$T/rnew/extra/isorep-renamed-1.1-1.noarch.rpm"
mkiso -o "$T/rold.iso" "$T/rold"
mkiso -o "$T/rnew.iso" "$T/rnew"
check_pair "$T/rold.iso" "$T/rnew.iso" repeated
c=$T/repeated.create
[ "$(grep -c '^isorep.noarch: unchanged\.\.\.' "$c")" = 1 ] || fail "repeated: os/ copy not unchanged"
want "$c" "isorep-renamed.noarch: unchanged..."
want "$c" "isorep.noarch (gzip): creating delta..."

# An old image without packages: every package is stored in full.
mkdir -p "$T/empty/doc"
cp "$old/doc/numbers.txt" "$T/empty/doc/"
mkiso -o "$T/empty.iso" "$T/empty"
check_pair "$T/empty.iso" "$T/new-xorriso.iso" fromempty
want "$T/fromempty.create" "$T/empty.iso: 0 rpms"
[ "$(grep -c 'not found in old iso' "$T/fromempty.create")" = 7 ] || fail "fromempty: stored records"

# The same image on both sides: nothing but unchanged payloads.
check_pair "$T/new-xorriso.iso" "$T/new-xorriso.iso" same
[ "$(grep -c ': unchanged\.\.\.' "$T/same.create")" = 7 ] || fail "same: unchanged records"

# Command lines and unreadable inputs.
expect_fail 1 "usage: pmisocreate <oldiso> <newiso> <deltaiso>" "$PM_BIN/pmisocreate" a b
expect_fail 1 "unknown diff method: fast" "$PM_BIN/pmisocreate" -M fast a b c
expect_fail 1 "illegal memory size: 5X" "$PM_BIN/pmisocreate" --memory 5X a b c
expect_fail 1 "usage: pmisocreate <oldiso> <newiso> <deltaiso>" "$PM_BIN/pmisocreate" --memory 4M a b
expect_fail 1 "usage: pmisorestore <oldiso> <deltaiso> <newiso>" "$PM_BIN/pmisorestore" a b c d
expect_fail 1 "$T/missing.iso: No such file or directory" \
  "$PM_BIN/pmisocreate" "$T/missing.iso" "$T/new-xorriso.iso" "$T/x.delta"
expect_fail 1 "primary volume descriptor missing" \
  "$PM_BIN/pmisocreate" "$old/doc/numbers.txt" "$T/new-xorriso.iso" "$T/x.delta"
expect_fail 1 "$old/doc/blob.bin: not a delta iso" \
  "$PM_BIN/pmisorestore" "$T/old-xorriso.iso" "$old/doc/blob.bin" "$T/x.iso"
# A delta applied to the wrong old image: the layout no longer fits, or the
# rebuilt image fails its digest.
"$PM_BIN/pmisorestore" "$T/old-genisoimage.iso" "$T/xorriso.delta" "$T/wrong.iso" >/dev/null 2>"$T/wrong.err" \
  && fail "delta applied to another old image"
[ -s "$T/wrong.err" ] || fail "no message for the wrong old image"
# "-": an image from standard input when that is a seekable file, the delta
# from a pipe, the result on standard output (progress lines then on
# standard error); unseekable images and two standard inputs are refused.
o=$T/old-xorriso.iso n=$T/new-xorriso.iso
"$PM_BIN/pmisocreate" - "$n" - < "$o" > "$T/std.delta" 2>"$T/std.create" || fail "- pmisocreate"
cmp -s "$T/std.delta" "$T/xorriso.delta" || fail "delta on standard output differs"
grep -q "iso md5sum is:" "$T/std.create" || fail "pmisocreate's lines not on standard error"
cat "$T/std.delta" | "$PM_BIN/pmisorestore" "$o" - - > "$T/std.iso" 2>/dev/null || fail "- pmisorestore"
cmp -s "$T/std.iso" "$n" || fail "image from a piped delta on standard output differs"
expect_fail 1 "standard input is not a seekable file" \
  sh -c 'cat "$1" | "$2" - "$3" "$4"' _ "$o" "$PM_BIN/pmisorestore" "$T/xorriso.delta" "$T/x.iso"
expect_fail 1 "the old and the new image cannot both be standard input" \
  "$PM_BIN/pmisocreate" - - "$T/x.delta"
[ ! -e "$T/x.iso" ] && [ ! -e "$T/x.delta" ] || fail "a refused run left an output"
echo "isodelta: ok"
