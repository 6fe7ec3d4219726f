#!/usr/bin/env bash
# isoshard on bad input: usage, malformed ranges, damaged and hostile shard
# files, damaged packages and package files that a shard cannot describe.
source "$(dirname "$0")/lib.sh"
S="$PM_BIN/isoshard"

pkg=$(mkrpm -n shardbad)

usage="usage: isoshard make <iso> <pmsh>
       isoshard list <pmsh>
       isoshard listiso <iso>
       isoshard assemble <pmsh> <dir> <iso>
       isoshard fill [-m] <pmsh> <iso>
       isoshard extract <iso> <off/len> <rpm>"
for args in "" "make" "make a" "make a b c" "list" "list a b" "listiso" "assemble a b" \
            "fill a" "fill -x a b" "fill -m a b c" "extract a b" "bogus a"; do
  # shellcheck disable=SC2086
  expect_fail 1 "$usage" "$S" $args
done

# expect_prefix MESSAGE-START CMD...: exit status 1 and one line on standard
# error starting with MESSAGE-START (for messages that carry a system error).
expect_prefix() {
  local want=$1; shift
  local st=0
  "$@" >"$T/.out" 2>"$T/.err" || st=$?
  [ "$st" = 1 ] || fail "$* exited $st"
  [ "$(wc -l < "$T/.err")" = 1 ] && [[ "$(cat "$T/.err")" == "$want"* ]] ||
    fail "$*: stderr '$(cat "$T/.err")', wanted '$want...'"
}

mkimg() { genisoimage -R -quiet -o "$2" "$1"; }
mkdir -p "$T/good"
cp "$pkg" "$T/good/shardbad-1.0-1.noarch.rpm"
head -c 50000 /dev/urandom > "$T/good/data.bin"
mkimg "$T/good" "$T/good.iso"
"$S" make "$T/good.iso" "$T/good.pmsh"
range=$("$S" list "$T/good.pmsh" | cut -c1-19)

# The off:len form is checked before any file is opened.
for r in 000000000:00000000 00000000000:00000000 000000000:000000000 0000000000-00000000 \
         00000000g0:00000000 0000000000:0000000G " 000000000:00000000" ""; do
  expect_fail 1 "bad off:len $r" "$S" extract "$T/missing.iso" "$r" "$T/x"
done
# A range past the image's end: nothing is written, not even the chunks that
# could be read.
size=$(stat -c %s "$T/good.iso")
r=$(printf '%010x:%08x' $((size - 10000)) 20000)
expect_fail 1 "$T/good.iso: read error" "$S" extract "$T/good.iso" "$r" "$T/x"
[ ! -e "$T/x" ] || fail "failed extract wrote $(stat -c %s "$T/x") bytes"
expect_prefix "fseek: " sh -c 'cat "$1" | "$2" extract - "$3" "$4"' _ "$T/good.iso" "$S" "$range" "$T/x"
expect_prefix "$T/missing.iso: " "$S" extract "$T/missing.iso" "$range" "$T/x"

# Shard files: version 3 is read like version 2 and version 1 as it was,
# version 0 and other files are refused, and the records of hostile files
# are checked before use.
python3 - "$T/good.pmsh" "$T" <<'PY'
import gzip, struct, sys
good, t = sys.argv[1], sys.argv[2]
data = open(good, "rb").read()
open(t + "/v3.pmsh", "wb").write(data[:4] + struct.pack(">I", 3) + data[8:])
open(t + "/v0.pmsh", "wb").write(data[:4] + struct.pack(">I", 0) + data[8:])
open(t + "/magic.pmsh", "wb").write(b"PMSX" + data[4:])
open(t + "/short.pmsh", "wb").write(b"PMSH\0")
open(t + "/badgzip.pmsh", "wb").write(b"PMSH\0\0\0\1\x1f\x8b\x08\xe0" + bytes(20))

def rec(off, length=200, key=b"a.b\0", klen=None):
    return struct.pack(">QII", off, length, len(key) if klen is None else klen) + key + bytes(32)

def shard(name, body):
    open(t + "/" + name + ".pmsh", "wb").write(b"PMSH\0\0\0\1" + gzip.compress(body))

shard("same", struct.pack(">I", 2) + rec(0x8000) + rec(0x8000))
shard("falling", struct.pack(">I", 2) + rec(0x9000) + rec(0x8000))
shard("zero", struct.pack(">I", 1) + rec(0))
shard("negative", struct.pack(">I", 1) + rec(1 << 63))
shard("overlap", struct.pack(">I", 2) + rec(0x8000, 0x1001) + rec(0x9000))
shard("tiny", struct.pack(">I", 1) + rec(0x8000, 111))
shard("longkey", struct.pack(">I", 1) + rec(0x8000, klen=65537))
shard("shortkey", struct.pack(">I", 1) + rec(0x8000, klen=100)[:16 + 10])
shard("shortdigest", struct.pack(">I", 1) + rec(0x8000)[:-1])
shard("huge", struct.pack(">I", 0xffffffff) + rec(0x8000))
shard("noentry", b"")
shard("shortlen", struct.pack(">I", 1) + struct.pack(">Q", 0x8000) + b"\0")
PY
"$S" list "$T/v3.pmsh" | cmp -s - <("$S" list "$T/good.pmsh") || fail "version 3 shard"
expect_fail 1 "$T/v0.pmsh: unknown isoshard version: 0" "$S" list "$T/v0.pmsh"
expect_fail 1 "$T/magic.pmsh: not a isoshard file" "$S" list "$T/magic.pmsh"
expect_fail 1 "$T/short.pmsh: not a isoshard file" "$S" list "$T/short.pmsh"
expect_fail 1 "$T/good.iso: not a isoshard file" "$S" list "$T/good.iso"
expect_fail 1 "could not open compression stream" "$S" list "$T/badgzip.pmsh"
for name in same falling zero negative overlap tiny longkey; do
  expect_fail 1 "$T/$name.pmsh: bad isoshard" "$S" list "$T/$name.pmsh"
done
expect_fail 1 "read error" "$S" list "$T/shortkey.pmsh"
expect_fail 1 "read error" "$S" list "$T/shortdigest.pmsh"
expect_prefix "read64 error: " "$S" list "$T/huge.pmsh"
expect_prefix "read32 error: " "$S" list "$T/noentry.pmsh"
expect_prefix "read32 error: " "$S" list "$T/shortlen.pmsh"
expect_fail 1 "-: not a isoshard file" "$S" list - < /dev/null
expect_prefix "$T/missing.pmsh: " "$S" list "$T/missing.pmsh"
# A shard whose other bytes end early.
head -c $(($(stat -c %s "$T/good.pmsh") - 100)) "$T/good.pmsh" > "$T/cut.pmsh"
mkdir "$T/pk"
"$S" extract "$T/good.iso" "$range" "$T/pk/$range"
expect_fail 1 "$T/cut.pmsh: read error" "$S" assemble "$T/cut.pmsh" "$T/pk" "$T/cut.iso"
# A flipped byte among the stored (incompressible) other bytes is caught by
# the gzip trailer check, not carried into the image.
python3 -c "
import sys; d = bytearray(open(sys.argv[1], 'rb').read()); d[len(d) // 2] ^= 1; open(sys.argv[2], 'wb').write(d)
" "$T/good.pmsh" "$T/flip.pmsh"
expect_fail 1 "$T/flip.pmsh: read error" "$S" assemble "$T/flip.pmsh" "$T/pk" "$T/flip.iso"
cp "$T/good.iso" "$T/flip.iso"
expect_fail 1 "$T/flip.pmsh: read error" "$S" fill "$T/flip.pmsh" "$T/flip.iso"

# Hostile shards of the current version, each written from the good one's
# parts: the stream must be gzip, the records must fit the recorded image,
# and the rebuilt image must have the recorded digest. Nothing beyond the
# recorded image size is ever written, and a failed assemble leaves no image.
python3 - "$T/good.pmsh" "$T" <<'PY'
import bz2, gzip, hashlib, struct, sys, zlib
good, t = sys.argv[1], sys.argv[2]
data = open(good, "rb").read()
s = gzip.decompress(data[8:])
size, n = struct.unpack(">QI", s[:12])
k = struct.unpack(">I", s[12 + 12:12 + 16])[0]
recs_end = 12 + n * (16 + k + 32)
recs, other, md5 = s[12:recs_end], s[recs_end:-16], s[-16:]

def put(name, body, packed=gzip.compress, version=2):
    open(t + "/" + name + ".pmsh", "wb").write(b"PMSH" + struct.pack(">I", version) + packed(body))

def stored(body):  # a gzip member of stored blocks: the same bytes, still gzip
    c = zlib.compressobj(0, zlib.DEFLATED, 31)
    return c.compress(body) + c.flush()

head = struct.pack(">QI", size, n)
put("plain", s, packed=lambda b: b)
put("bzip2", s, packed=bz2.compress)
put("zeros", head + recs + bytes(1 << 24), packed=bz2.compress)
put("count0", struct.pack(">QI", size, 0) + other + md5)
put("smallimage", struct.pack(">QI", 4096, n) + recs + other + md5)
put("manyrecords", struct.pack(">QI", size, size // 2048 + 1) + recs + other + md5)
put("unaligned", head + struct.pack(">Q", struct.unpack(">Q", recs[:8])[0] + 1) + recs[8:] + other + md5)
put("trailing", s + b"x")
put("nodigest", s[:-16])
flipped = bytearray(other)
flipped[len(flipped) // 2] ^= 1
put("flipped", head + recs + bytes(flipped) + md5, packed=stored)
put("moreother", head + recs + other + bytes(1 << 20) + md5)
PY
for name in plain bzip2 zeros; do
  expect_fail 1 "$T/$name.pmsh: shard stream is not gzip" "$S" list "$T/$name.pmsh"
done
for name in smallimage manyrecords unaligned; do
  expect_fail 1 "$T/$name.pmsh: bad isoshard" "$S" list "$T/$name.pmsh"
done
# assemble_fails SHARD MESSAGE: assemble stops with MESSAGE, leaves no image,
# and fill stops too without writing past the image's recorded size.
assemble_fails() {
  rm -f "$T/hostile.iso"
  expect_fail 1 "$2" "$S" assemble "$T/$1.pmsh" "$T/pk" "$T/hostile.iso"
  [ ! -e "$T/hostile.iso" ] || fail "$1: assemble left an image"
  cp "$T/good.iso" "$T/hostile.iso"
  "$S" fill "$T/$1.pmsh" "$T/hostile.iso" 2>/dev/null && fail "$1: fill accepted it"
  [ "$(stat -c %s "$T/hostile.iso")" -le "$size" ] || fail "$1: fill wrote past the image"
}
assemble_fails count0 "$T/count0.pmsh: read error"
assemble_fails nodigest "$T/nodigest.pmsh: bad isoshard"
assemble_fails trailing "$T/trailing.pmsh: bad isoshard"
assemble_fails moreother "$T/moreother.pmsh: bad isoshard"
assemble_fails flipped "$T/hostile.iso: rebuilt image does not match the shard's digest"
# Memory and output stay bounded whatever the stream claims.
( ulimit -v 262144; "$S" assemble "$T/zeros.pmsh" "$T/pk" "$T/hostile.iso" 2>/dev/null ) && fail "zeros"

# fill with the shard of another image finds out before it writes a byte.
mkdir -p "$T/other"
cp "$(mkrpm -n shardother)" "$T/other/shardother-1.0-1.noarch.rpm"
cp "$T/good/data.bin" "$T/other/"
mkimg "$T/other" "$T/other.iso"
"$S" make "$T/other.iso" "$T/other.pmsh"
cp "$T/good.iso" "$T/target.iso"
st=0
"$S" fill "$T/other.pmsh" "$T/target.iso" 2>"$T/.err" || st=$?
[ "$st" = 1 ] && [ "$(wc -l < "$T/.err")" = 1 ] || fail "fill with another image's shard: status $st"
cmp -s "$T/good.iso" "$T/target.iso" || fail "fill wrote into an image that is not the shard's"
# Every truncation fails cleanly: each length through the records, then a
# sample of the other bytes, and the last bytes of the trailer.
"$S" assemble "$T/good.pmsh" "$T/pk" "$T/whole.iso" && cmp -s "$T/whole.iso" "$T/good.iso" ||
  fail "assemble of the whole shard"
shsize=$(stat -c %s "$T/good.pmsh")
for n in $(seq 0 300) $(seq 301 997 "$shsize") $(seq $((shsize - 9)) $((shsize - 1))); do
  head -c "$n" "$T/good.pmsh" > "$T/cut.pmsh"
  st=0
  "$S" assemble "$T/cut.pmsh" "$T/pk" "$T/cut.iso" 2>"$T/.err" || st=$?
  [ "$st" = 1 ] && [ "$(wc -l < "$T/.err")" = 1 ] || fail "shard cut to $n bytes: status $st"
done

# Damaged packages stop make and listiso with the file's name.
# retag PKG OUT sig|main FROM TO: renumbers a tag in one of the headers.
retag() {
  python3 - "$@" <<'PY'
import struct, sys
src, out, which, old, new = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
d = bytearray(open(src, "rb").read())
c, dl = struct.unpack(">II", d[104:112])
h = 96 if which == "sig" else 112 + 16 * c + ((dl + 7) & ~7)
for i in range(struct.unpack(">I", d[h + 8:h + 12])[0]):
    e = h + 16 + 16 * i
    if struct.unpack(">I", d[e:e + 4])[0] == old:
        d[e:e + 4] = struct.pack(">I", new)
open(out, "wb").write(d)
PY
}
bad_case() {  # MESSAGE-START FILENAME: FILENAME is in $T/case
  mkimg "$T/case" "$T/case.iso"
  expect_fail 1 "$1: $2" "$S" listiso "$T/case.iso"
  expect_fail 1 "$1: $2" "$S" make "$T/case.iso" "$T/case.pmsh"
  rm -r "$T/case"
}
sighead=$(python3 -c "
import struct, sys; d = open(sys.argv[1], 'rb').read(112); c, n = struct.unpack('>II', d[104:]); print(112 + 16 * c + ((n + 7) & ~7))
" "$pkg")

mkdir "$T/case"; { head -c 96 "$pkg"; head -c 1000 /dev/zero; } > "$T/case/a.rpm"
bad_case "bad rpm (bad sigheader)" a.rpm
mkdir "$T/case"; head -c 2000 "$pkg" > "$T/case/b.spm"
bad_case "bad rpm (EOF)" b.spm
mkdir "$T/case"; { head -c "$sighead" "$pkg"; head -c 5000 /dev/zero; } > "$T/case/c.rpm"
bad_case "bad rpm (bad header)" c.rpm
mkdir "$T/case"; retag "$pkg" "$T/case/d.rpm" sig 1004 1999
bad_case "bad rpm (signature contains no md5 entry)" d.rpm
mkdir "$T/case"; retag "$pkg" "$T/case/e.rpm" main 1000 1999
bad_case "bad rpm (header contains no name)" e.rpm
mkdir "$T/case"; retag "$pkg" "$T/case/f.rpm" main 1022 1999
bad_case "bad rpm (header contains no arch)" f.rpm
# A signature header claiming more entries than any header may have.
mkdir "$T/case"
python3 -c "
import struct, sys; d = bytearray(open(sys.argv[1], 'rb').read()); d[104:108] = struct.pack('>I', 70000)
open(sys.argv[2], 'wb').write(d + bytes(70000 * 16))
" "$pkg" "$T/case/g.rpm"
bad_case "bad rpm (bad sigh)" g.rpm

# Package files that a shard cannot describe: overlapping, or running past
# the image's end (directory records patched to claim a larger size).
mkdir -p "$T/two/a"
cp "$pkg" "$T/two/a/one.rpm"
cp "$pkg" "$T/two/a/two.rpm"
mkimg "$T/two" "$T/two.iso"
"$S" listiso "$T/two.iso" > "$T/two.list"
resize() {  # IMAGE OUT OFFSET NEWSIZE: sets the size of the file at OFFSET
  python3 - "$@" <<'PY'
import struct, sys
img, out, off, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
d = bytearray(open(img, "rb").read())
blk = off // 2048
both = lambda v: struct.pack("<I", v) + struct.pack(">I", v)
old = both(blk)
i = d.find(old)
while i >= 0:
    d[i + 8:i + 16] = both(size)
    i = d.find(old, i + 1)
open(out, "wb").write(d)
PY
}
first=$(sed -n 1p "$T/two.list") second=$(sed -n 2p "$T/two.list")
off1=$((0x${first:0:10})) off2=$((0x${second:0:10}))
resize "$T/two.iso" "$T/overlap.iso" "$off1" $((off2 - off1 + 1))
expect_fail 1 "$T/overlap.iso: package files overlap at $(printf %x "$off2")" \
  "$S" make "$T/overlap.iso" "$T/x.pmsh"
resize "$T/two.iso" "$T/past.iso" "$off2" $(($(stat -c %s "$T/two.iso") - off2 + 1))
expect_fail 1 "$T/past.iso: package file at $(printf %x "$off2") runs past the end of the image" \
  "$S" make "$T/past.iso" "$T/x.pmsh"
expect_prefix "$T/missing.iso: " "$S" make "$T/missing.iso" "$T/x.pmsh"
expect_prefix "$T/nodir/x.pmsh: " "$S" make "$T/two.iso" "$T/nodir/x.pmsh"

echo "isoshard_errors: ok"
