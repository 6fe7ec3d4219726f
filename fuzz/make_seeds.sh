#!/usr/bin/env bash
# Regenerates the fuzz targets' fixed inputs (fuzz/data) and seed corpora
# (fuzz/corpus/<target>) from real fixtures: tiny packages built with
# rpmbuild, deltas made by pmcreate, images made by tests/fixtures/mkiso.sh,
# shard files made by isoshard, delta ISOs made by pmisocreate and package
# lists written by tests/fixtures/mkpkglist.py.
#
# usage: fuzz/make_seeds.sh BIN_DIR
#   BIN_DIR  the programs of a normal build (for example build/bin)
#
# The packages are kept tiny so that every seed stays a few kilobytes. The
# results are committed; rerun this only when a format or fixture changes
# (the delta seeds must then be made again against the new fuzz/data files).
set -euo pipefail
[ $# -eq 1 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
data=$here/data
corpus=$here/corpus
work=$(mktemp -d "${TMPDIR:-/tmp}/pmseeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1700000000

# tinyrpm NAME VERSION OUT [rpmbuild defines...]: a package of a few files of
# every kind the readers distinguish: regular files (one empty, one a
# configuration file), a directory, a symbolic link and a character device.
tinyrpm() {
  local name=$1 version=$2 out=$3; shift 3
  local top=$work/rpm-$name-$version-$RANDOM
  mkdir -p "$top"/{BUILD,RPMS,SRPMS,SOURCES,SPECS}
  local tree=$top/tree/opt/pmfuzz
  mkdir -p "$tree"/{bin,share,etc,lib,emptydir}
  python3 - "$tree" "$name" "$version" <<'PY'
import random, sys
tree, name, version = sys.argv[1:]
base = random.Random(name)
ver = random.Random(name + version)
words = ["".join(base.choice("abcdefgh") for _ in range(5)) for _ in range(40)]
lines = [" ".join(base.choice(words) for _ in range(6)) + "\n" for _ in range(24)]
for i in range(2):
    lines[ver.randrange(len(lines))] = "changed in %s\n" % version
open(tree + "/share/data.txt", "w").write("".join(lines))
blob = bytearray(base.randbytes(300))
blob[100:100 + len(version)] = version.encode()
open(tree + "/bin/tool", "wb").write(bytes(blob))
open(tree + "/share/empty", "w").close()
open(tree + "/etc/pmfuzz.conf", "w").write("level=%s\n" % version)
open(tree + "/lib/libpmfuzz.so.1", "wb").write(base.randbytes(120) + version.encode())
PY
  # pmfuzzgz also carries its text gzip-compressed (version 4 members).
  [ "$name" != pmfuzzgz ] || gzip -9n <"$tree/share/data.txt" >"$tree/share/data.txt.gz"
  chmod 755 "$tree/bin/tool"
  ln -s libpmfuzz.so.1 "$tree/lib/libpmfuzz.so"
  cat > "$top/SPECS/p.spec" <<EOF
Name: $name
Version: $version
Release: 1
Summary: fuzz seed package
License: MIT
BuildArch: noarch
AutoReqProv: no
%description
Fuzz seed package.
%install
mkdir -p %{buildroot}
cp -a $top/tree/. %{buildroot}/
%files
%dir /opt/pmfuzz
/opt/pmfuzz/bin
/opt/pmfuzz/share
/opt/pmfuzz/lib
%dir /opt/pmfuzz/emptydir
%config /opt/pmfuzz/etc/pmfuzz.conf
%dev(c,1,3) /opt/pmfuzz/null
EOF
  rpmbuild -bb --quiet --define "_topdir $top" --define "__os_install_post %{nil}" \
    --define "debug_package %{nil}" --define "_build_id_links none" \
    --define "_buildhost pmfuzz.invalid" --define "use_source_date_epoch_as_buildtime 1" \
    --define "clamp_mtime_to_source_date_epoch 1" "$@" "$top/SPECS/p.spec" >/dev/null 2>&1 ||
    { echo "rpmbuild failed for $name-$version" >&2; exit 1; }
  cp "$top"/RPMS/noarch/*.rpm "$out"
}

# trim IN OUT: the image without its trailing zero blocks (padding), which no
# reader looks at; keeps the seeds and the fixed image small.
trim() {
  python3 - "$1" "$2" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
n = len(d) // 2048
while n > 17 and not any(d[(n - 1) * 2048:n * 2048]):
    n -= 1
open(sys.argv[2], "wb").write(d[:n * 2048])
PY
}

# seed TARGET NAME FILE [PREFIX_HEX]: copies FILE into the target's corpus,
# optionally after a prefix of option bytes that the target reads first.
seed() {
  local dir=$corpus/$1
  mkdir -p "$dir"
  if [ $# -ge 4 ]; then
    { printf "$(echo "$4" | sed 's/../\\x&/g')"; cat "$3"; } > "$dir/$2"
  else
    cp "$3" "$dir/$2"
  fi
}

rm -rf "$corpus" && mkdir -p "$corpus" "$data"
w=$work

# ---- packages ----
tinyrpm pmfuzz 1.0 "$w/old.rpm"
tinyrpm pmfuzz 1.1 "$w/new.rpm"
tinyrpm pmfuzz 1.2 "$w/new-xz.rpm" --define "_binary_payload w6.xzdio"
tinyrpm pmfuzz 1.3 "$w/new-bz.rpm" --define "_binary_payload w9.bzdio"
tinyrpm pmfuzz 1.1 "$w/new-md5.rpm" --define "_binary_filedigest_algorithm 1"
tinyrpm pmother 2.0 "$w/other.rpm"
tinyrpm pmadded 0.1 "$w/added.rpm"
tinyrpm pmfuzzgz 1.0 "$w/gz-old.rpm"
tinyrpm pmfuzzgz 1.1 "$w/gz-new.rpm"
cp "$w/old.rpm" "$data/old.rpm"

for p in old new new-xz new-bz new-md5; do seed header "$p.rpm" "$w/$p.rpm"; done

# ---- deltas (standard ones are made against the fixed old package) ----
old=$data/old.rpm
mkdelta() { local out=$1; shift; "$bin/pmcreate" "$@" "$w/$out" >/dev/null; }
mkdelta std-v3.pm "$old" "$w/new.rpm"
mkdelta std-v2.pm -V 2 "$old" "$w/new.rpm"
mkdelta std-v1.pm -V 1 "$old" "$w/new.rpm"
mkdelta std-bzip2.pm -z bzip2 "$old" "$w/new.rpm"
mkdelta std-xz.pm -z xz "$old" "$w/new.rpm"
mkdelta std-lzma.pm -z lzma "$old" "$w/new.rpm"
mkdelta std-plain-gzipadd.pm -z uncompressed,gzip "$old" "$w/new.rpm"
mkdelta std-exact.pm -z gzip,off "$old" "$w/new.rpm"
mkdelta std-to-xz.pm "$old" "$w/new-xz.rpm"
mkdelta std-to-bzip2.pm "$old" "$w/new-bz.rpm"
mkdelta std-to-md5.pm "$old" "$w/new-md5.rpm"
mkdelta rpmonly-v3.pm -r "$old" "$w/new.rpm"
mkdelta rpmonly-bzip2.pm -r -z bzip2 "$old" "$w/new.rpm"
mkdelta rpmonly-self.pm -u -r "$old"
mkdelta std-self.pm -u "$old"
mkdelta std-v4.pm -V 4 "$old" "$w/new.rpm"
mkdelta std-v4-compress.pm -V 4 --header compress "$old" "$w/new.rpm"
for d in "$w"/*.pm; do
  n=$(basename "$d")
  seed pakmorph_read "$n" "$d"
  seed restore "$n" "$d"
done
# Version 4 with member tables, for the reader (their old package is not
# the restore target's).
mkdir -p "$w/v4"
"$bin/pmcreate" -V 4 "$w/gz-old.rpm" "$w/gz-new.rpm" "$w/v4/std-v4-members.pm" >/dev/null
"$bin/pmcreate" -r -V 4 "$w/gz-old.rpm" "$w/gz-new.rpm" "$w/v4/rpmonly-v4-members.pm" >/dev/null
for d in "$w"/v4/*.pm; do seed pakmorph_read "$(basename "$d")" "$d"; done
seed header std-v3.pm "$w/std-v3.pm"
cp "$w/std-v3.pm" "$data/std.pm"

# ---- sequences against the fixed old package's header ----
# Option byte: bit 0 installs the file check, bit 1 repairs the digest.
for d in std-v3 std-self std-exact; do
  "$bin/pmrestore" -i "$w/$d.pm" | sed -n 's/^sequence: .*-\([0-9a-f]*\)$/\1/p' | xxd -r -p > "$w/$d.seq"
  seed seqexpand "$d" "$w/$d.seq" 00
  seed seqexpand "$d-checked" "$w/$d.seq" 01
  seed seqexpand "$d-repaired" "$w/$d.seq" 02
done

# ---- payloads: the cpio walk and the stream layer ----
python3 - "$w" <<'PY'
import gzip, sys, struct
w = sys.argv[1]
def payload(path):
    d = open(path, "rb").read()
    off = 96
    for pad in (True, False):
        n, s = struct.unpack(">II", d[off + 8:off + 16])
        if pad:
            s = (s + 7) & ~7
        off += 16 + 16 * n + s
    return d[off:]
for p in ("old", "new"):
    z = payload("%s/%s.rpm" % (w, p))
    open("%s/%s.payload" % (w, p), "wb").write(z)
    open("%s/%s.cpio" % (w, p), "wb").write(gzip.decompress(z))
PY
# Option byte of the walk: bits 0-1 verbosity, bit 2 a prune list, bit 3 the
# package lists.
seed cpio_walk old-cpio "$w/old.cpio" 00
seed cpio_walk old-cpio-pruned "$w/old.cpio" 04
seed cpio_walk old-cpio-lists "$w/old.cpio" 0a
seed cpio_walk old-gzip "$w/old.payload" 01
seed cpio_walk new-cpio "$w/new.cpio" 00
# The old package's payload under the fixed standard delta.
seed restore_old payload-gzip "$w/old.payload"
seed restore_old payload-cpio "$w/old.cpio"
seed restore_old payload-of-new "$w/new.cpio"

# Option byte of the stream target: bits 0-2 the compression opened (7:
# detection), bits 3-4 the read chunk, bit 5 push-back, bit 6 a parent stream.
head -c 1500 "$w/old.cpio" > "$w/text"
touch -d "@$SOURCE_DATE_EPOCH" "$w/text" "$w/old.cpio"  # gzip stores the time
gzip -9 -c "$w/text" > "$w/text.gz"
gzip -N -c "$w/old.cpio" | head -c 900 > "$w/named.gz.part"
bzip2 -c "$w/text" > "$w/text.bz2"
xz -c "$w/text" > "$w/text.xz"
xz --format=lzma -c "$w/text" > "$w/text.lzma"
cat "$w/text.gz" "$w/text" > "$w/gz-then-data"
seed cfile detect-gzip "$w/text.gz" 07
seed cfile detect-gzip-parent "$w/gz-then-data" 67
seed cfile detect-bzip2 "$w/text.bz2" 0f
seed cfile detect-xz "$w/text.xz" 17
seed cfile detect-lzma "$w/text.lzma" 27
seed cfile detect-plain "$w/text" 37
seed cfile gzip-payload "$w/old.payload" 01
seed cfile bzip2-unread "$w/text.bz2" 22
seed cfile xz-as-lzma "$w/text.xz" 05
seed cfile truncated-gzip "$w/named.gz.part" 07

# ---- package lists describing the old package ----
python3 - "$w" <<'PY' > "$w/lists.txt"
import hashlib, json, sys
w = sys.argv[1]
d = open(w + "/old.cpio", "rb").read()
entries, pos = [], 0
while True:
    h = d[pos:pos + 110]
    mode = int(h[14:22], 16)
    size = int(h[54:62], 16)
    namesize = int(h[94:102], 16)
    name = d[pos + 110:pos + 110 + namesize - 1].decode()
    pos += (110 + namesize + 3) & ~3
    body = d[pos:pos + size]
    pos += (size + 3) & ~3
    if name == "TRAILER!!!":
        break
    e = {"name": name, "mode": mode & 0xffff}
    if mode & 0xd000 == 0x8000:
        e["size"] = size
        if size:
            e["md5"] = hashlib.md5(body).hexdigest()
    if mode & 0xb000 == 0x2000:
        e["rdev"] = 0x0103
    entries.append(e)
base = {"name": "pmfuzz", "evr": "1.0-1", "third": "noarch", "number": 1700000000}
lists = {
    "plain": dict(base, entries=entries),
    "unpatched": dict(base, strings=["patch-1"], unpatched=[e["name"].lstrip("./") for e in entries[:2]], entries=entries),
    "longskip": dict(base, entries=[dict(e, longskip=[4, 3]) for e in entries]),
    "shortskip": dict(base, entries=[dict(e, skip=[2, 3], sizebytes=4) for e in entries]),
    "longname": dict(base, entries=[{"name": "./" + "x" * 300, "mode": 0o100644, "size": 1, "md5": "00" * 16}] + entries),
    "modeless": dict(base, entries=[{"name": e["name"], "mode": 0} for e in entries]),
}
for k, v in lists.items():
    json.dump(v, open("%s/list-%s.json" % (w, k), "w"))
    print(k)
PY
while read -r k; do
  python3 "$src/tests/fixtures/mkpkglist.py" "$w/list-$k.json" "$w/list-$k.rpml"
  seed pkglist "$k" "$w/list-$k.rpml"
done < "$w/lists.txt"
cp "$w/list-plain.rpml" "$data/list1.rpml"
cp "$w/list-unpatched.rpml" "$data/list2.rpml"

# ---- images, shard files, delta ISOs ----
mkdir -p "$w/iso-old/RPMS" "$w/iso-new/RPMS/extra" "$w/iso-rich/a/b" "$w/iso-rich/c"
cp "$old" "$w/iso-old/RPMS/pmfuzz-1.0-1.noarch.rpm"
cp "$w/other.rpm" "$w/iso-old/RPMS/pmother-2.0-1.noarch.rpm"
echo "not a package" > "$w/iso-old/README"
cp "$w/new.rpm" "$w/iso-new/RPMS/pmfuzz-1.1-1.noarch.rpm"
cp "$w/other.rpm" "$w/iso-new/RPMS/pmother-2.0-1.noarch.rpm"
cp "$w/added.rpm" "$w/iso-new/RPMS/extra/pmadded-0.1-1.noarch.rpm"
echo "not a package, changed" > "$w/iso-new/README"
cp "$w/new-xz.rpm" "$w/iso-rich/a/b/pmfuzz-1.2-1.noarch.rpm"
ln "$w/iso-rich/a/b/pmfuzz-1.2-1.noarch.rpm" "$w/iso-rich/c/pmfuzz-1.2-1.noarch.rpm"
cp "$w/other.rpm" "$w/iso-rich/c/pmother.spm"
cp "$w/added.rpm" "$w/iso-rich/c/pmadded-0.1-1.noarch.delta.rpm"
echo "text" > "$w/iso-rich/c/fake.rpm"
cp "$w/other.rpm" "$w/iso-rich/c/$(printf 'long%.0s' {1..40})-2.0-1.noarch.rpm"
# With the trees' times fixed, xorriso writes the same image every time
# (genisoimage still stamps its own creation time).
find "$w"/iso-* -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
for img in old new rich; do
  bash "$src/tests/fixtures/mkiso.sh" -o "$w/$img.full.iso" "$w/iso-$img" >/dev/null
  trim "$w/$img.full.iso" "$w/$img.iso"
done
bash "$src/tests/fixtures/mkiso.sh" -t genisoimage -o "$w/rich-geniso.full.iso" "$w/iso-rich" >/dev/null
trim "$w/rich-geniso.full.iso" "$w/rich-geniso.iso"
gzip -9 -n -c "$w/old.iso" > "$data/old.iso.gz"

# The scan target adds the 16 blocks of the system area itself.
for img in old new rich rich-geniso; do
  if [ "$img" != new ]; then
    tail -c +32769 "$w/$img.iso" > "$w/$img.scan"
    seed scan_iso "$img" "$w/$img.scan"
  fi
  "$bin/isoshard" make "$w/$img.iso" "$w/$img.pmsh"
  seed shard "$img.pmsh" "$w/$img.pmsh"
done

"$bin/pmisocreate" "$w/old.iso" "$w/new.iso" "$w/old-new.pmdi" >/dev/null
"$bin/pmisocreate" "$w/old.iso" "$w/old.iso" "$w/old-old.pmdi" >/dev/null
"$bin/pmisocreate" "$w/old.iso" "$w/rich.iso" "$w/old-rich.pmdi" >/dev/null
for d in old-new old-old old-rich; do seed isorestore "$d.pmdi" "$w/$d.pmdi"; done

# ---- round trip: option byte, old length (4 bytes), old, new; bit 4 of the
# option byte picks the windowed diff, bits 5-7 its window size; without
# bit 4, bit 5 the suffix-sort match search and bit 6 the bounded diff ----
python3 - "$w" "$corpus/roundtrip" <<'PY'
import os, struct, sys
w, out = sys.argv[1:]
os.makedirs(out, exist_ok=True)
old = open(w + "/old.cpio", "rb").read()[:3000]
new = open(w + "/new.cpio", "rb").read()[:3000]
for name, flags, a, b in (("cpio", 0, old, new), ("cpio-exact", 1, old, new),
                          ("cpio-gzipadd", 2, old, new), ("same", 0, old, old),
                          ("empty-old", 0, b"", new[:500]),
                          ("cpio-windowed-256", 0x10 | 4 << 5, old, new),
                          ("cpio-windowed-16-exact", 0x11, old, new),
                          ("cpio-windowed-2048-gzipadd", 0x12 | 7 << 5, old, new),
                          ("cpio-sufsort", 0x20, old, new), ("cpio-sufsort-exact", 0x21, old, new),
                          ("cpio-bounded", 0x40, old, new),
                          ("cpio-bounded-exact-sufsort", 0x61, old, new),
                          ("cpio-bounded-16k-gzipadd", 0xc2, old, new)):
    open("%s/%s" % (out, name), "wb").write(bytes([flags]) + struct.pack(">I", len(a)) + a + b)
PY

# ---- bitcode: option bit 0 clear, a token stream; set, a token position
# (2 bytes) and value, then a clang-14 bitcode file without its magic ----
mkdir -p "$corpus/bitcode"
cat >"$w/bc.c" <<'C'
static const char *names[] = {"alpha", "beta"};
int counter = 3;
int pick(int i, double w) { return i > 1 ? (int)(w * counter) : (int)names[i][0]; }
C
for flags in O0 O2 "O2 -g" "O1 -flto=thin"; do
  clang-14 -c -emit-llvm -$flags -o "$w/bc.bc" "$w/bc.c"
  { printf '\001\000\100\377'; tail -c +5 "$w/bc.bc"; } >"$corpus/bitcode/clang-${flags// /}"
done
# One block with an abbreviation of every encoding, a record of it, an
# unabbreviated record and a blob (the unit test's handmade stream).
printf '\000BC\300\336\001\010\003\002\005\001\005\000\001\003\000\002\006\000\003\000\004\002\002\000\001\004\000\005\004\006\350\007\004ab9_\003\007\002\254\002\000\005\011\003xyz\000\000\000' \
  >"$corpus/bitcode/tokens-handmade"

du -sh "$corpus" "$data"
