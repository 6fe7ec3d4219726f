#!/usr/bin/env python3
"""Corrupt-input corpus: damaged files derived from good fixtures, each with
the program run that must refuse it, exit status 1 and its exact message.

usage: make_corpus.py --bin DIR --src DIR --fixtures DIR --out DIR
                      [--check] [--only TEXT] [--list]

  --bin       the built programs
  --src       the source tree (for tests/fixtures)
  --fixtures  cache directory of the fixture builders
  --out       where the cases are written: OUT/<format>/<case> and the
              table OUT/cases.tsv (name, description, command, status,
              message)
  --check     run every case and compare exit status and standard error
  --only      only cases whose name contains TEXT
  --list      print the table instead of writing it only

The good fixtures come from the project's own builders: packages from
tests/fixtures/mkrpm.sh, deltas from pmcreate, images from
tests/fixtures/mkiso.sh, delta ISOs from pmisocreate, shard files from
isoshard make and package lists from tests/fixtures/mkpkglist.py. Nothing
here is stored as a binary file; every case is made again from them.

Formats and the program that reads each:
  package   pmcreate (as old or new package), pmrestore -r
  delta     pmrestore (-i for the reader, -r old for the applier)
  deltaiso  pmisorestore
  iso       isoshard listiso, pmisocreate
  shard     isoshard list, assemble and fill
  pkglist   pmcreate -p
Where a case needs the file's own checksums to stay right so that a deeper
check is reached (a compressed stream rebuilt around a changed field), the
case rebuilds them.
"""
import argparse
import bz2
import gzip
import hashlib
import json
import lzma
import os
import shutil
import struct
import subprocess
import sys
import zlib

CASES = []


class Case:
    def __init__(self, fmt, name, desc, make, argv, message):
        self.fmt, self.name, self.desc = fmt, name, desc
        self.make = make          # fx -> bytes of the damaged file
        self.argv = argv          # list; "{case}" is the damaged file, "{out}" a scratch output
        self.message = message    # exact standard error, or fx -> it; "{case}" as in argv


def case(fmt, name, desc, argv, message):
    def register(make):
        CASES.append(Case(fmt, name, desc, make, argv, message))
        return make
    return register


def be32(v):
    return struct.pack(">I", v & 0xffffffff)


def patch(data, off, new):
    return data[:off] + new + data[off + len(new):]


# ---------------------------------------------------------------- packages

class Header:
    """A header structure at `off` in a file: intro, index entries, store."""

    def __init__(self, data, off, pad):
        self.off = off
        self.n, self.s = struct.unpack(">II", data[off + 8:off + 16])
        self.index = off + 16
        self.store = self.index + 16 * self.n
        s = (self.s + 7) & ~7 if pad else self.s
        self.end = self.store + s
        self.entries = []
        for i in range(self.n):
            e = self.index + 16 * i
            tag, typ, o, c = struct.unpack(">IIII", data[e:e + 16])
            self.entries.append((e, tag, typ, o, c))

    def entry(self, tag):
        for e in self.entries:
            if e[1] == tag:
                return e
        raise KeyError(tag)


class Rpm:
    def __init__(self, data):
        self.data = data
        self.sig = Header(data, 96, True)
        self.hdr = Header(data, self.sig.end, False)
        self.payload = self.hdr.end

    def set_entry(self, tag, typ=None, off=None, count=None, newtag=None, sig=False):
        h = self.sig if sig else self.hdr
        e, t, ty, o, c = h.entry(tag)
        rec = struct.pack(">IIII", t if newtag is None else newtag, ty if typ is None else typ,
                          o if off is None else off, c if count is None else count)
        return patch(self.data, e, rec)

    def value_off(self, tag):
        e, t, ty, o, c = self.hdr.entry(tag)
        return self.hdr.store + o


PKG = ["{bin}/pmcreate", "{case}", "{fx:new}", "{out}"]
PKG_NEW = ["{bin}/pmcreate", "{fx:old}", "{case}", "{out}"]
NOT_RPM = "{case}: not a rpm\n"
NOT_V3 = "{case}: not a v3 rpm or not new header styles\n"
SIG_BAD = "bad header\ncould not read signature header\n"
SIG_SHORT = "header read error\ncould not read signature header\n"
HDR_BAD = "bad header\ncould not read header\n"
HDR_SHORT = "header read error\ncould not read header\n"


@case("package", "lead-truncated", "file ends inside the 96-byte lead", PKG, NOT_RPM)
def _(fx):
    return fx["old"][:50]


@case("package", "lead-empty", "empty file", PKG, NOT_RPM)
def _(fx):
    return b""


@case("package", "lead-bad-magic", "first lead byte changed", PKG, NOT_RPM)
def _(fx):
    return patch(fx["old"], 0, b"\xee")


@case("package", "lead-major-version-4", "lead major version 4 instead of 3", PKG, NOT_V3)
def _(fx):
    return patch(fx["old"], 4, b"\x04")


@case("package", "lead-signature-type-0", "lead signature type 0 instead of 5", PKG, NOT_V3)
def _(fx):
    return patch(fx["old"], 78, b"\x00\x00")


@case("package", "new-lead-major-version-2", "new package with lead major version 2", PKG_NEW, NOT_V3)
def _(fx):
    return patch(fx["new"], 4, b"\x02")


@case("package", "sig-missing", "file ends right after the lead", PKG, "could not read signature header\n")
def _(fx):
    return fx["old"][:96]


@case("package", "sig-intro-truncated", "file ends inside the signature header's 16-byte intro",
      PKG, SIG_SHORT)
def _(fx):
    return fx["old"][:106]


@case("package", "sig-bad-magic", "signature header magic changed", PKG, SIG_BAD)
def _(fx):
    return patch(fx["old"], 96, b"\x8e\xad\xe9")


@case("package", "sig-version-2", "signature header version 2", PKG, SIG_BAD)
def _(fx):
    return patch(fx["old"], 99, b"\x02")


@case("package", "sig-entries-over-limit", "signature header claims 65536 index entries", PKG, SIG_BAD)
def _(fx):
    return patch(fx["old"], 104, be32(65536))


@case("package", "sig-store-over-limit", "signature header claims a store of 4 GiB - 1", PKG, SIG_BAD)
def _(fx):
    return patch(fx["old"], 108, be32(0xffffffff))


@case("package", "sig-store-truncated", "file ends inside the signature header's store", PKG, SIG_SHORT)
def _(fx):
    r = Rpm(fx["old"])
    return fx["old"][:r.sig.store + 4]


@case("package", "sig-string-unterminated", "a string value of the signature header runs to the "
      "end of its store without a zero byte", PKG, SIG_BAD)
def _(fx):
    r = Rpm(fx["old"])
    e, t, ty, o, c = r.sig.entries[-1]
    # Make the last entry a string starting at the last store byte, and that byte non-zero.
    d = patch(r.data, e, struct.pack(">IIII", t, 6, r.sig.s - 1, 1))
    # The padding up to the next multiple of 8 belongs to the store too.
    return patch(d, r.sig.store + r.sig.s - 1, b"x" * (r.sig.end - (r.sig.store + r.sig.s - 1)))


@case("package", "hdr-missing", "file ends right after the signature header", PKG,
      "could not read header\n")
def _(fx):
    return fx["old"][:Rpm(fx["old"]).hdr.off]


@case("package", "hdr-intro-truncated", "file ends inside the main header's intro", PKG, HDR_SHORT)
def _(fx):
    r = Rpm(fx["old"])
    return fx["old"][:r.hdr.off + 9]


@case("package", "hdr-bad-magic", "main header magic changed", PKG, HDR_BAD)
def _(fx):
    r = Rpm(fx["old"])
    return patch(fx["old"], r.hdr.off, b"\x00")


@case("package", "hdr-index-truncated", "file ends inside the main header's index", PKG, HDR_SHORT)
def _(fx):
    r = Rpm(fx["old"])
    return fx["old"][:r.hdr.index + 16 * 3 + 5]


@case("package", "hdr-store-truncated", "file ends inside the main header's store", PKG, HDR_SHORT)
def _(fx):
    r = Rpm(fx["old"])
    return fx["old"][:r.hdr.store + r.hdr.s // 2]


@case("package", "hdr-entries-over-limit", "main header claims 65536 index entries", PKG, HDR_BAD)
def _(fx):
    r = Rpm(fx["old"])
    return patch(fx["old"], r.hdr.off + 8, be32(65536))


@case("package", "hdr-store-over-limit", "main header claims a store of 256 MiB + 1", PKG, HDR_BAD)
def _(fx):
    r = Rpm(fx["old"])
    return patch(fx["old"], r.hdr.off + 12, be32((256 << 20) + 1))


@case("package", "hdr-store-longer-than-file", "main header claims a store 1 MiB longer than the "
      "file holds", PKG, HDR_SHORT)
def _(fx):
    r = Rpm(fx["old"])
    return patch(fx["old"], r.hdr.off + 12, be32(r.hdr.s + (1 << 20)))


@case("package", "hdr-string-unterminated", "the store's last string loses its zero byte", PKG, HDR_BAD)
def _(fx):
    r = Rpm(fx["old"])
    e, t, ty, o, c = r.hdr.entries[-1]
    d = patch(r.data, e, struct.pack(">IIII", t, 6, r.hdr.s - 1, 1))
    return patch(d, r.hdr.store + r.hdr.s - 1, b"x")


@case("package", "hdr-name-outside-store", "NAME entry points past the end of the store", PKG,
      "headtonevr: bad rpm header\n")
def _(fx):
    r = Rpm(fx["old"])
    return r.set_entry(1000, off=r.hdr.s)


@case("package", "hdr-name-wrong-type", "NAME entry has type INT32", PKG, "headtonevr: bad rpm header\n")
def _(fx):
    return Rpm(fx["old"]).set_entry(1000, typ=4)


@case("package", "hdr-release-missing", "RELEASE entry renamed to an unused tag", PKG,
      "headtonevr: bad rpm header\n")
def _(fx):
    return Rpm(fx["old"]).set_entry(1002, newtag=1999)


@case("package", "hdr-digest-algorithm-3", "file digest algorithm 3 (neither MD5 nor SHA-256)",
      PKG, "Unknown digest type: 3\n")
def _(fx):
    r = Rpm(fx["old"])
    return patch(r.data, r.value_off(5011), be32(3))


@case("package", "new-payload-format-not-cpio", "new package's payload format is \"xpio\"", PKG_NEW,
      "payload format is not cpio\n")
def _(fx):
    r = Rpm(fx["new"])
    return patch(r.data, r.value_off(1124), b"x")


@case("package", "payload-not-cpio", "old package's payload replaced by uncompressed text", PKG,
      "bad cpio archive in old pakmorph\n")
def _(fx):
    r = Rpm(fx["old"])
    return r.data[:r.payload] + b"this is not a cpio archive at all, just text\n" * 4


@case("package", "payload-truncated", "old package's gzip payload cut in half, inside a file's data",
      PKG, "payload read failed (data)\n")
def _(fx):
    r = Rpm(fx["old"])
    return r.data[:r.payload + (len(r.data) - r.payload) // 2]


@case("package", "rpm-only-old-sig-missing", "pmrestore -r with an old package that ends after its "
      "lead", ["{bin}/pmrestore", "-r", "{case}", "{fx:std.pm}", "{out}"],
      "could not read signature header\n")
def _(fx):
    return fx["old"][:96]


@case("package", "rpm-only-old-lead-magic", "pmrestore -r with an old package whose lead magic is "
      "damaged", ["{bin}/pmrestore", "-r", "{case}", "{fx:std.pm}", "{out}"], NOT_RPM)
def _(fx):
    return patch(fx["old"], 1, b"\x00")


def cpio_entries(archive):
    """[(header, name, data)] of a newc archive, the trailer included."""
    out, pos = [], 0
    while True:
        h = archive[pos:pos + 110]
        size, namesize = int(h[54:62], 16), int(h[94:102], 16)
        name = archive[pos + 110:pos + 110 + namesize - 1]
        pos += (110 + namesize + 3) & ~3
        out.append((h, name, archive[pos:pos + size]))
        pos += (size + 3) & ~3
        if name == b"TRAILER!!!":
            return out


def cpio_archive(entries):
    out = b""
    for h, name, data in entries:
        h = h[:54] + b"%08x" % len(data) + h[62:94] + b"%08x" % (len(name) + 1) + h[102:]
        out += h + name + b"\0"
        out += bytes(-len(out) % 4) + data
        out += bytes(-len(out) % 4)
    return out


def with_payload(fx, archive_fn):
    """The old package with its cpio archive changed by archive_fn, gzip-compressed again."""
    r = Rpm(fx["old"])
    archive = gzip.decompress(r.data[r.payload:])
    return r.data[:r.payload] + gzip.compress(archive_fn(archive), 9)


def biggest_file(entries):
    return max(range(len(entries)), key=lambda i: len(entries[i][2]))


OLDAPPLY = ["{bin}/pmrestore", "-r", "{case}", "{fx:std.pm}", "{out}"]


@case("package", "old-payload-file-missing", "pmrestore -r with an old package whose archive lacks "
      "its largest file", OLDAPPLY, "cpio end reached, bad rpm\n")
def _(fx):
    def drop(a):
        e = cpio_entries(a)
        del e[biggest_file(e)]
        return cpio_archive(e)
    return with_payload(fx, drop)


@case("package", "old-payload-size-mismatch", "pmrestore -r with an old package whose largest file "
      "is 8 bytes longer in the archive than in the header", OLDAPPLY,
      "cpio data size mismatch, bad rpm\n")
def _(fx):
    def grow(a):
        e = cpio_entries(a)
        i = biggest_file(e)
        e[i] = (e[i][0], e[i][1], e[i][2] + b"12345678")
        return cpio_archive(e)
    return with_payload(fx, grow)


@case("package", "old-payload-bad-magic", "pmrestore -r with an old package whose archive does not "
      "start with a newc header", OLDAPPLY, "read error: bad cpio archive\n")
def _(fx):
    return with_payload(fx, lambda a: b"070707" + a[6:])


@case("package", "old-payload-data-truncated", "pmrestore -r with an old package whose archive ends "
      "inside its largest file", OLDAPPLY, "read error\n")
def _(fx):
    def cut(a):
        e = cpio_entries(a)
        i = biggest_file(e)
        return cpio_archive(e[:i + 1])[:-len(e[i][2]) // 2]
    return with_payload(fx, cut)


@case("package", "old-payload-name-truncated", "pmrestore -r with an old package whose archive ends "
      "inside an entry's name", OLDAPPLY, "read failed (name)\n")
def _(fx):
    return with_payload(fx, lambda a: a[:110 + 3])


# ---------------------------------------------------------------- deltas

def decompress(kind, data):
    if kind == "gzip":
        d = zlib.decompressobj(31)
        return d.decompress(data)
    if kind == "bzip2":
        return bz2.BZ2Decompressor().decompress(data)
    return lzma.LZMADecompressor().decompress(data)


def compress(kind, data):
    if kind == "gzip":
        c = zlib.compressobj(9, zlib.DEFLATED, 31)
        return c.compress(data) + c.flush()
    if kind == "bzip2":
        return bz2.compress(data)
    return lzma.compress(data)


def stream_kind(data):
    if data[:2] == b"\x1f\x8b":
        return "gzip"
    if data[:2] == b"BZ":
        return "bzip2"
    return "xz"


class Delta:
    """A delta file split into its file head and its decompressed data stream,
    with the position of every field of the stream."""

    def __init__(self, data):
        self.data = data
        if data[:4] == b"pmrf":
            nevrlen = struct.unpack(">I", data[8:12])[0]
            addlen = struct.unpack(">I", data[12 + nevrlen:16 + nevrlen])[0]
            self.headlen = 16 + nevrlen + addlen
        else:
            r = Rpm(data)
            self.headlen = r.payload
        self.kind = stream_kind(data[self.headlen:])
        self.stream = decompress(self.kind, data[self.headlen:])
        self.fields = {}
        s, p = self.stream, 0

        def word(name):
            nonlocal p
            self.fields[name] = p
            v = struct.unpack(">I", s[p:p + 4])[0]
            p += 4
            return v

        def block(name, n):
            nonlocal p
            self.fields[name] = p
            p += n

        version = s[3] - ord("0")
        block("version", 4)
        block("old_nevr", word("old_nevr_len"))
        block("seq", word("seq_len"))
        block("target_md5", 16)
        if version >= 2:
            word("target_size")
            word("target_comp")
            block("comppara", word("comppara_len"))
        if version >= 3:
            word("target_hdr_len")
            n = word("offadj_count")
            block("offadjs", 8 * n)
        block("target_lead", word("target_lead_len"))
        word("payformat_off")
        incnt = word("in_count")
        outcnt = word("out_count")
        block("in_copies", 4 * incnt)
        block("in_lens", 4 * incnt)
        block("out_steps", 4 * outcnt)
        block("out_lens", 4 * outcnt)
        self.incnt, self.outcnt = incnt, outcnt
        if version >= 3:
            word("out_len_high")
        word("out_len")
        block("addblk", word("addblk_len"))
        if version >= 3:
            word("in_len_high")
        block("indata", word("in_len"))

    def word(self, name, i=0):
        p = self.fields[name] + 4 * i
        return struct.unpack(">I", self.stream[p:p + 4])[0]

    def rebuild(self, stream):
        return self.data[:self.headlen] + compress(self.kind, stream)

    def set_word(self, name, value, i=0):
        return self.rebuild(patch(self.stream, self.fields[name] + 4 * i, be32(value)))

    def cut_stream(self, at):
        return self.rebuild(self.stream[:at])


INFO = ["{bin}/pmrestore", "-i", "{case}"]
APPLY = ["{bin}/pmrestore", "-r", "{fx:old}", "{case}", "{out}"]
NOT_PM = "{case}: not a pakmorph\n"


def std(fx):
    return Delta(fx["std.pm"])


def rpmonly(fx):
    return Delta(fx["ro.pm"])


@case("delta", "file-empty", "empty file", INFO, NOT_PM)
def _(fx):
    return b""


@case("delta", "file-11-bytes", "file shorter than the 12 bytes the reader starts with", INFO, NOT_PM)
def _(fx):
    return fx["std.pm"][:11]


@case("delta", "file-bad-magic", "neither a lead nor \"pmrf\" at the start", INFO, NOT_PM)
def _(fx):
    return b"PMRF" + fx["ro.pm"][4:]


@case("delta", "rpmonly-version-not-pmf", "rpm-only head with version \"XMF3\"", INFO, NOT_PM)
def _(fx):
    return patch(fx["ro.pm"], 4, b"X")


@case("delta", "rpmonly-version-digit-5", "rpm-only head with version \"PMF5\"", INFO,
      "{case}: unsupported version: 5\n")
def _(fx):
    return patch(fx["ro.pm"], 7, b"5")


@case("delta", "rpmonly-version-digit-nul", "rpm-only head with version \"PMF\" and a zero byte; the "
      "message carries the zero byte and still ends with its newline", INFO,
      "{case}: unsupported version: \0\n")
def _(fx):
    return patch(fx["ro.pm"], 7, b"\0")


@case("delta", "stream-version-digit-nul", "delta data version \"PMF\" and a zero byte", INFO,
      "{case}: unsupported version: \0\n")
def _(fx):
    d = std(fx)
    return d.rebuild(patch(d.stream, 3, b"\0"))


@case("delta", "rpmonly-nevr-length-huge", "rpm-only head's NEVR length is beyond any NEVR", INFO,
      "{case}: corrupt delta: nevr longer than 4096 bytes\n")
def _(fx):
    return patch(fx["ro.pm"], 8, be32(0x7fff0000))


@case("delta", "rpmonly-addblk-length-huge", "rpm-only head's add block length runs past the file",
      INFO, "{case}: read error add data\n")
def _(fx):
    d = fx["ro.pm"]
    n = struct.unpack(">I", d[8:12])[0]
    return patch(d, 12 + n, be32(0x7fff0000))


@case("delta", "lead-major-version-4", "standard delta whose lead has major version 4", INFO,
      "{case}: not a v3 rpm or not new header styles\n")
def _(fx):
    return patch(fx["std.pm"], 4, b"\x04")


@case("delta", "lead-truncated", "standard delta cut inside its lead", INFO, NOT_PM)
def _(fx):
    return fx["std.pm"][:60]


@case("delta", "sig-bad-magic", "standard delta whose signature header magic is damaged", INFO,
      "bad header\n{case}: could not read signature header\n")
def _(fx):
    return patch(fx["std.pm"], 97, b"\x00")


@case("delta", "hdr-truncated", "standard delta cut inside its header's store", INFO,
      "header read error\n{case}: could not read header\n")
def _(fx):
    r = Rpm(fx["std.pm"])
    return fx["std.pm"][:r.hdr.store + 10]


@case("delta", "hdr-no-name", "standard delta whose header has no NAME", INFO,
      "headtonevr: bad rpm header\n")
def _(fx):
    return Rpm(fx["std.pm"]).set_entry(1000, newtag=1999)


@case("delta", "stream-version-not-pmf", "delta data starts with \"XMF3\"", INFO, NOT_PM)
def _(fx):
    d = std(fx)
    return d.rebuild(patch(d.stream, 0, b"X"))


@case("delta", "stream-version-digit-9", "delta data version \"PMF9\"", INFO,
      "{case}: unsupported version: 9\n")
def _(fx):
    d = std(fx)
    return d.rebuild(patch(d.stream, 3, b"9"))


@case("delta", "rpmonly-stream-version-2", "rpm-only delta whose data says \"PMF2\"", INFO,
      "{case}: rpm only pakmorph with old version\n")
def _(fx):
    d = rpmonly(fx)
    return d.rebuild(patch(d.stream, 3, b"2"))


@case("delta", "source-nevr-length-huge", "source NEVR length is beyond any NEVR", INFO,
      "{case}: corrupt delta: nevr longer than 4096 bytes\n")
def _(fx):
    return std(fx).set_word("old_nevr_len", 0x10000000)


@case("delta", "seq-length-15", "sequence shorter than its 16-byte digest", INFO,
      "{case}: corrupt delta\n")
def _(fx):
    return std(fx).set_word("seq_len", 15)


@case("delta", "seq-length-huge", "sequence length is beyond any file list", INFO,
      "{case}: corrupt delta: seq longer than 4194304 bytes\n")
def _(fx):
    return std(fx).set_word("seq_len", 0x10000000)


@case("delta", "target-md5-truncated", "data ends inside the target MD5", INFO,
      "{case}: read error md5\n")
def _(fx):
    d = std(fx)
    return d.cut_stream(d.fields["target_md5"] + 7)


@case("delta", "comppara-length-huge", "compression parameter length is beyond any parameters", INFO,
      "{case}: corrupt delta: comppara longer than 4096 bytes\n")
def _(fx):
    return std(fx).set_word("comppara_len", 0x10000000)


@case("delta", "target-lead-length-111", "target lead shorter than lead plus signature intro", INFO,
      "{case}: corrupt delta\n")
def _(fx):
    return std(fx).set_word("target_lead_len", 111)


@case("delta", "target-lead-length-huge", "target lead length is beyond any signature", INFO,
      "{case}: corrupt delta: lead longer than 1048576 bytes\n")
def _(fx):
    return std(fx).set_word("target_lead_len", 0x10000000)


@case("delta", "payformat-offset-past-store", "payload format offset beyond the header's store",
      INFO, "{case}: bad payformat offset\n")
def _(fx):
    d = std(fx)
    return d.set_word("payformat_off", Rpm(d.data).hdr.s - 3)


@case("delta", "out-len-high-word", "source payload length with a non-zero high word", INFO,
      "{case}: pakmorph needs support for archives > 4GB\n")
def _(fx):
    return std(fx).set_word("out_len_high", 1)


@case("delta", "in-len-high-word", "indata length with a non-zero high word", INFO,
      "{case}: pakmorph needs support for archives > 4GB\n")
def _(fx):
    return std(fx).set_word("in_len_high", 1)


@case("delta", "addblk-length-huge", "add block length is more than the delta can hold", INFO,
      "{case}: corrupt delta: add data larger than the delta can hold\n")
def _(fx):
    return std(fx).set_word("addblk_len", 0x10000000)


@case("delta", "rpmonly-two-add-blocks", "rpm-only delta with an add block in its head and a "
      "non-zero add block length in its data", INFO, "{case}: two add data blocks\n")
def _(fx):
    return rpmonly(fx).set_word("addblk_len", 5)


@case("delta", "in-records-beyond-indata", "first in record claims more literal bytes than the "
      "indata holds", INFO, "{case}: corrupt delta instructions\n")
def _(fx):
    d = std(fx)
    return d.set_word("in_lens", d.word("in_len") + 1)


def first_step(d):
    v = d.word("out_steps")
    return -(v & 0x7fffffff) if v & 0x80000000 else v


@case("delta", "out-step-before-start", "first out record steps back before the source's start",
      INFO, lambda fx: "corrupt delta instructions (outdata off %d > %d)\n" % ((-5) & 0xffffffff,
                                                                                std(fx).word("out_len")))
def _(fx):
    return std(fx).set_word("out_steps", 0x80000005)


@case("delta", "out-len-past-source", "first out record copies beyond the source payload", INFO,
      lambda fx: "corrupt delta instructions (outdata off + len %d > %d)\n" % (
          first_step(std(fx)) + 0x7fffffff, std(fx).word("out_len")))
def _(fx):
    return std(fx).set_word("out_lens", 0x7fffffff)


@case("delta", "stream-cut-in-numbers", "data ends inside the in/out counts", INFO,
      "bzread4 error: unexpected end of file\n")
def _(fx):
    d = std(fx)
    return d.cut_stream(d.fields["in_count"] + 2)


@case("delta", "indata-truncated", "indata shorter than its length says (applied with -r)", APPLY,
      "{case}: read error data area\n")
def _(fx):
    d = std(fx)
    return d.cut_stream(len(d.stream) - 10)


@case("delta", "target-md5-wrong", "target MD5 changed, so the rebuilt package does not match",
      APPLY, "{case}: md5 mismatch of result\n")
def _(fx):
    d = std(fx)
    p = d.fields["target_md5"]
    return d.rebuild(patch(d.stream, p, bytes([d.stream[p] ^ 1])))


@case("delta", "source-nevr-other", "delta made for another package than the one given with -r",
      APPLY, "pakmorph made for pmcorrupt-1.0-2, not pmcorrupt-1.0-1\n")
def _(fx):
    d = std(fx)
    p = d.fields["old_nevr"]
    return d.rebuild(patch(d.stream, p + len("pmcorrupt-1.0-"), b"2"))


@case("delta", "comppara-not-empty", "compression parameters present", APPLY,
      "pakmorph contains unknown compression parameters\n")
def _(fx):
    d = std(fx)
    p = d.fields["comppara_len"]
    return d.rebuild(d.stream[:p] + be32(2) + b"xy" + d.stream[p + 4:])


@case("delta", "in-record-claims-missing-out-records", "an in record runs more out records than "
      "the delta has", APPLY, "corrupt delta instructions\n")
def _(fx):
    d = std(fx)
    return d.set_word("in_copies", d.outcnt + 1)


@case("delta", "addblk-bzip2-damaged", "add block's compressed data damaged", APPLY,
      "addblk: BZ2_bzDecompress error\n")
def _(fx):
    d = std(fx)
    p = d.fields["addblk"] + 40
    return d.rebuild(patch(d.stream, p, bytes(20)))


@case("delta", "target-compression-rsync-gzip", "target compression is rsync-friendly gzip, which "
      "cannot be written", APPLY, "payload write error\n")
def _(fx):
    return std(fx).set_word("target_comp", 3)


@case("delta", "rpmonly-without-old-package", "rpm-only delta applied to the installed system",
      ["{bin}/pmrestore", "{case}", "{out}"],
      "this pakmorph does not work from filesystem, use '-r <oldrpm>'.\n")
def _(fx):
    return fx["ro.pm"]


# ---------------------------------------------------------------- delta ISOs

class DeltaIso:
    """A delta ISO: the 8-byte head and the decompressed stream with the
    position of the image diff block's fields."""

    def __init__(self, data):
        self.data = data
        self.stream = bz2.BZ2Decompressor().decompress(data[8:])
        s = self.stream
        w = lambda p: struct.unpack(">I", s[p:p + 4])[0]
        self.m = w(0)
        self.layout = 4
        p = 4 + 4 * (2 * self.m + 1)
        self.diff = p
        self.oldlen, self.newlen, self.S, self.K = (w(p + 4 * i) for i in range(4))
        self.copies = p + 16
        self.lengths = self.copies + 4 * self.S
        self.offsets = self.lengths + 4 * self.S
        self.copylens = self.offsets + 4 * self.K
        self.alen_at = self.copylens + 4 * self.K
        self.alen = w(self.alen_at)
        self.addblk = self.alen_at + 4
        self.segdata = self.addblk + self.alen
        self.segs = [(w(self.copies + 4 * i), w(self.lengths + 4 * i)) for i in range(self.S)]
        # The first package record and the first literal run of the image diff.
        self.first_record = None
        self.first_literal = None
        q = self.segdata
        for copies, length in self.segs:
            if length == 0xffffffff:
                if self.first_record is None:
                    self.first_record = q
                q = self.skip_record(q)
            else:
                if self.first_literal is None and length:
                    self.first_literal = q
                q += length
        self.digest = q

    def skip_record(self, q):
        s = self.stream
        typ, n = s[q], s[q + 1]
        q += 2 + n
        if typ == 0xff:
            return q + 4 + self.word(q)
        q += 4
        if typ == 0xfe:
            return q
        # A payload diff: its block, then its literal runs.
        S, K = self.word(q + 8), self.word(q + 12)
        lengths = [self.word(q + 16 + 4 * S + 4 * i) for i in range(S)]
        a_at = q + 16 + 8 * S + 8 * K
        q = a_at + 4 + self.word(a_at)
        if self.first_literal is None and sum(lengths):
            self.first_literal = q
            self.first_literal_len = next(n for n in lengths if n)
        return q + sum(lengths)

    def word(self, p):
        return struct.unpack(">I", self.stream[p:p + 4])[0]

    def record_code(self):
        """Compression code of the first package record (254 for an unchanged payload)."""
        t = self.stream[self.first_record]
        return 254 if t == 0xfe else (t & 15) + 256 * (t >> 4)

    def rebuild(self, stream):
        return self.data[:8] + bz2.compress(stream)

    def set_word(self, p, v):
        return self.rebuild(patch(self.stream, p, be32(v)))


ISOAPPLY = ["{bin}/pmisorestore", "{fx:old.iso}", "{case}", "{out}"]


def di(fx):
    return DeltaIso(fx["d.pmdi"])


@case("deltaiso", "magic-wrong", "magic \"PMDX\"", ISOAPPLY, "{case}: not a delta iso\n")
def _(fx):
    return patch(fx["d.pmdi"], 3, b"X")


@case("deltaiso", "version-4", "version 4", ISOAPPLY, "{case}: unsupported version V4\n")
def _(fx):
    return patch(fx["d.pmdi"], 4, be32(4))


@case("deltaiso", "version-0", "version 0", ISOAPPLY, "{case}: unsupported version V0\n")
def _(fx):
    return patch(fx["d.pmdi"], 4, be32(0))


@case("deltaiso", "head-truncated", "file ends inside the version", ISOAPPLY,
      "fread: unexpected end-of-file\n")
def _(fx):
    return fx["d.pmdi"][:6]


@case("deltaiso", "stream-empty", "nothing after magic and version", ISOAPPLY, "cget4 read: corrupt or truncated data\n")
def _(fx):
    return fx["d.pmdi"][:8]


@case("deltaiso", "stream-not-bzip2", "the stream is not bzip2 data", ISOAPPLY, "cget4 read: corrupt or truncated data\n")
def _(fx):
    return fx["d.pmdi"][:8] + b"not bzip2 data at all" * 10


@case("deltaiso", "layout-count-huge", "old layout claims 2^30 payloads, more than the old image has blocks",
      ISOAPPLY, lambda fx: "{fx:old.iso}: too short: %d bytes for 1073741824 payloads\n" % len(fx["old.iso"]))
def _(fx):
    return di(fx).set_word(0, 1 << 30)


@case("deltaiso", "layout-disagrees-with-old-length", "a piece length of the old layout is one "
      "more than the diff's old length", ISOAPPLY, lambda fx: "diff outlen mismatch: whole=%d pieces=%d\n" % (di(fx).oldlen, di(fx).oldlen + 1))
def _(fx):
    d = di(fx)
    return d.set_word(d.layout, d.word(d.layout) + 1)


@case("deltaiso", "old-image-too-short", "old image one byte shorter than the layout needs",
      ["{bin}/pmisorestore", "{aux}", "{fx:d.pmdi}", "{out}"], lambda fx: "{aux}: too short: %d vs %d\n" % (len(fx["old.iso"]) - 1, len(fx["old.iso"])))
def _(fx):
    return fx["d.pmdi"]


@case("deltaiso", "copies-sum-over-records", "first segment's copies count exceeds the copy "
      "records", ISOAPPLY, lambda fx: "corrupt delta instructions (out sum %d > %d)\n" % (di(fx).K + 1 + sum(c for c, _ in di(fx).segs[1:]), di(fx).K))
def _(fx):
    d = di(fx)
    return d.set_word(d.copies, d.K + 1)


@case("deltaiso", "copy-offset-past-old", "first copy record starts beyond the stripped old image",
      ISOAPPLY, lambda fx: "corrupt delta instructions (outdata off %d > %d)\n" % (di(fx).oldlen + 1, di(fx).oldlen))
def _(fx):
    d = di(fx)
    return d.set_word(d.offsets, d.oldlen + 1)


@case("deltaiso", "copy-step-before-start", "first copy record steps back before the start",
      ISOAPPLY, lambda fx: "corrupt delta instructions (outdata off -1 > %d)\n" % di(fx).oldlen)
def _(fx):
    d = di(fx)
    return d.set_word(d.offsets, 0x80000001)


@case("deltaiso", "copy-end-past-old", "first copy record runs beyond the stripped old image",
      ISOAPPLY, lambda fx: "corrupt delta instructions (outdata off + len %d > %d)\n" % (di(fx).word(di(fx).offsets) + di(fx).oldlen + 1, di(fx).oldlen))
def _(fx):
    d = di(fx)
    return d.set_word(d.copylens, d.oldlen + 1)


@case("deltaiso", "addblk-damaged", "the add block's bzip2 data damaged", ISOAPPLY,
      "addbz2: BZ2_bzDecompress error\n")
def _(fx):
    d = di(fx)
    return d.rebuild(patch(d.stream, d.addblk + 30, bytes(16)))


@case("deltaiso", "addblk-length-huge", "add block length more than the delta can hold", ISOAPPLY,
      "corrupt delta iso: add block larger than the delta can hold\n")
def _(fx):
    d = di(fx)
    return d.set_word(d.alen_at, 0x10000000)


@case("deltaiso", "literal-run-past-stream", "the stream ends inside the first literal run",
      ISOAPPLY, lambda fx: "indata read %d bytes failed\n" % min(di(fx).first_literal_len, 8192))
def _(fx):
    d = di(fx)
    return d.rebuild(d.stream[:d.first_literal + 3])


@case("deltaiso", "record-index-out-of-range", "a package record names old payload m", ISOAPPLY, lambda fx: "illegal rpm descriptor %d (max %d), ctype was %d\n" % (di(fx).m, di(fx).m, di(fx).record_code()))
def _(fx):
    d = di(fx)
    q = d.first_record
    return d.set_word(q + 2 + d.stream[q + 1], d.m)


@case("deltaiso", "record-key-truncated", "the stream ends inside a package record's key", ISOAPPLY,
      "rpm namebuf read: unexpected end of file\n")
def _(fx):
    d = di(fx)
    return d.rebuild(d.stream[:d.first_record + 3])


@case("deltaiso", "record-rsync-gzip", "a changed payload to be rebuilt as rsync-friendly gzip",
      ISOAPPLY, "new payload open failed\n")
def _(fx):
    d = di(fx)
    q = d.first_record
    assert d.stream[q] not in (0xfe, 0xff)
    return d.rebuild(patch(d.stream, q, b"\x03"))


@case("deltaiso", "md5-wrong", "the new image's MD5 at the end changed", ISOAPPLY,
      "md5sum mismatch, iso is corrupt\n")
def _(fx):
    d = di(fx)
    return d.rebuild(d.stream[:-1] + bytes([d.stream[-1] ^ 0x40]))


@case("deltaiso", "md5-truncated", "the stream ends inside the MD5", ISOAPPLY, "md5 read: unexpected end of file\n")
def _(fx):
    d = di(fx)
    return d.rebuild(d.stream[:-5])


@case("deltaiso", "record-level-changed", "a changed payload rebuilt with another gzip level, so "
      "the image comes out different", ISOAPPLY, "md5sum mismatch, iso is corrupt\n")
def _(fx):
    d = di(fx)
    q = d.first_record
    return d.rebuild(patch(d.stream, q, b"\x11"))


# ---------------------------------------------------------------- ISO images

class Iso:
    """Just enough of ISO 9660 to find directory records by Rock Ridge name."""

    def __init__(self, data):
        self.data = data
        self.pvd = 16 * 2048
        self.ptsize = struct.unpack("<I", data[self.pvd + 132:self.pvd + 136])[0]
        self.ptblock = struct.unpack("<I", data[self.pvd + 140:self.pvd + 144])[0]
        self.dirs = []
        o = 0
        pt = data[self.ptblock * 2048:self.ptblock * 2048 + self.ptsize]
        while o < self.ptsize:
            n = pt[o]
            self.dirs.append((self.ptblock * 2048 + o, struct.unpack("<I", pt[o + 2:o + 6])[0]))
            o += 8 + n + (n & 1)

    def records(self):
        """(offset of the record, its length, Rock Ridge name or None)."""
        for _, block in self.dirs:
            base = block * 2048
            size = struct.unpack("<I", self.data[base + 10:base + 14])[0]
            for b in range(size // 2048):
                p = base + 2048 * b
                q = 0
                while q < 2048 and self.data[p + q]:
                    r = self.data[p + q]
                    yield p + q, r, self.rr_name(p + q, r)
                    q += r

    def rr_name(self, rec, r):
        n = self.data[rec + 32]
        su = rec + 33 + n + (0 if n & 1 else 1)
        name = b""
        while su + 3 < rec + r:
            sig, ln = self.data[su:su + 2], self.data[su + 2]
            if ln == 0:
                break
            if sig == b"NM":
                name += self.data[su + 5:su + ln]
            su += ln
        return name.decode(errors="replace") if name else None

    def su_entry(self, rec, sig):
        """Offset of the record's first system use entry with the signature."""
        n = self.data[rec + 32]
        su = rec + 33 + n + (0 if n & 1 else 1)
        while su + 3 < rec + self.data[rec]:
            if self.data[su:su + 2] == sig:
                return su
            su += self.data[su + 2]
        raise KeyError(sig)

    def continued(self):
        """Offset of the "CE" entry of the first file record that has one."""
        for rec, r, nm in self.records():
            if self.data[rec + 25] & 2:
                continue  # directories are not looked at
            try:
                return self.su_entry(rec, b"CE")
            except KeyError:
                pass
        raise KeyError("CE")

    def record(self, name):
        for rec, r, nm in self.records():
            if nm == name:
                return rec
        raise KeyError(name)

    def extent(self, name):
        rec = self.record(name)
        return (struct.unpack("<I", self.data[rec + 2:rec + 6])[0] * 2048,
                struct.unpack("<I", self.data[rec + 10:rec + 14])[0])


LISTISO = ["{bin}/isoshard", "listiso", "{case}"]
ISOCREATE = ["{bin}/pmisocreate", "{case}", "{fx:new.iso}", "{out}"]
OLDPKG = "pmcorrupt-1.0-1.noarch.rpm"
CENAME = "c" * 200 + ".rpm"  # long enough for a continuation area


def iso_patch_pkg(fx, fn):
    iso = Iso(fx["old.iso"])
    off, size = iso.extent(OLDPKG)
    pkg = fx["old.iso"][off:off + size]
    new = fn(Rpm(pkg))
    return patch(fx["old.iso"], off, new[:size])


@case("iso", "image-empty", "empty image file", LISTISO, "fread: Input/output error\n")
def _(fx):
    return b""


@case("iso", "image-ends-before-pvd", "image shorter than the 17 blocks up to its volume descriptor",
      LISTISO, "fread: Input/output error\n")
def _(fx):
    return fx["old.iso"][:16 * 2048 + 100]


@case("iso", "pvd-type-2", "block 16 holds a supplementary descriptor, not a primary one", LISTISO,
      "primary volume descriptor missing\n")
def _(fx):
    return patch(fx["old.iso"], 16 * 2048, b"\x02")


@case("iso", "pvd-id-wrong", "block 16 has \"CD002\" for its identifier", LISTISO,
      "primary volume descriptor missing\n")
def _(fx):
    return patch(fx["old.iso"], 16 * 2048 + 5, b"2")


@case("iso", "path-table-past-image", "path table's block lies beyond the image", LISTISO,
      "fread: Input/output error\n")
def _(fx):
    return patch(fx["old.iso"], 16 * 2048 + 140, struct.pack("<I", 0x100000))


@case("iso", "path-table-size-huge", "path table size of 1 GiB", LISTISO, "fread: Input/output error\n")
def _(fx):
    return patch(fx["old.iso"], 16 * 2048 + 132, struct.pack("<I", 1 << 30))


@case("iso", "path-table-empty-name", "first path table record has an identifier length of 0",
      LISTISO, "empty dir in path table\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    return patch(fx["old.iso"], iso.dirs[0][0], b"\x00")


@case("iso", "path-table-record-past-end", "last path table record runs past the table's size",
      LISTISO, "bad path table\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    return patch(fx["old.iso"], iso.dirs[-1][0], b"\xf0")


@case("iso", "dir-size-not-block-multiple", "root directory size 2049", LISTISO, "bad directory len\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    base = iso.dirs[0][1] * 2048
    return patch(fx["old.iso"], base + 10, struct.pack("<I", 2049))


@case("iso", "dir-record-too-short", "a directory record of 20 bytes, shorter than its fixed part",
      LISTISO, "bad dir entry\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    rec = iso.record(OLDPKG)
    return patch(fx["old.iso"], rec, bytes([20]))


@case("iso", "system-use-entry-past-record", "a record stretched to 255 bytes, so that its system "
      "use area runs into the next record", LISTISO, "bad system use entry\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    rec = iso.record(OLDPKG)
    return patch(fx["old.iso"], rec, bytes([255]))


@case("iso", "system-use-entry-length-0", "a Rock Ridge entry with length 0, which would not advance",
      LISTISO, "bad system use entry\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    rec = iso.record(OLDPKG)
    return patch(fx["old.iso"], iso.su_entry(rec, b"NM") + 2, b"\x00")


@case("iso", "continuation-past-block", "a continuation area that runs past the end of its block",
      LISTISO, "bad continuation area\n")
def _(fx):
    iso = Iso(fx["ce.iso"])
    ce = iso.continued()
    return patch(fx["ce.iso"], ce + 12, struct.pack("<I", 2000) + bytes(4) + struct.pack("<I", 100))


@case("iso", "continuation-loop", "a continuation area whose first entry continues in itself",
      LISTISO, "continuation area loop\n")
def _(fx):
    iso = Iso(fx["ce.iso"])
    ce = iso.continued()
    block, off = (struct.unpack("<I", fx["ce.iso"][ce + k:ce + k + 4])[0] for k in (4, 12))
    # The record's "CE" now names an area of 28 bytes that holds only a copy of itself.
    loop = patch(fx["ce.iso"][ce:ce + 28], 20, struct.pack("<I", 28) + struct.pack(">I", 28))
    d = patch(fx["ce.iso"], ce, loop)
    return patch(d, block * 2048 + off, loop)


@case("iso", "dir-record-empty-identifier", "a file record with identifier length 0", LISTISO,
      "bad dir entry\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    rec = iso.record(OLDPKG)
    return patch(fx["old.iso"], rec + 32, b"\x00")


@case("iso", "file-associated", "a file record with the associated-file flag", LISTISO,
      "associated file\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    rec = iso.record(OLDPKG)
    return patch(fx["old.iso"], rec + 25, b"\x04")


@case("iso", "file-interleaved", "a file record with a file unit size", LISTISO, "interleaved file\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    rec = iso.record(OLDPKG)
    return patch(fx["old.iso"], rec + 26, b"\x01")


@case("iso", "rock-ridge-name-254", "a Rock Ridge name of 254 bytes", LISTISO, "name overflow\n")
def _(fx):
    return fx["long.iso"]


@case("iso", "package-bad-sigheader", "package whose signature header magic is damaged", LISTISO,
      "bad rpm (bad sigheader): " + OLDPKG + "\n")
def _(fx):
    return iso_patch_pkg(fx, lambda r: patch(r.data, 97, b"\x00"))


@case("iso", "package-sig-entries-huge", "package whose signature header claims 2^20 entries",
      LISTISO, "bad rpm (EOF): " + OLDPKG + "\n")
def _(fx):
    return iso_patch_pkg(fx, lambda r: patch(r.data, 104, be32(1 << 20)))


@case("iso", "package-bad-header", "package whose main header magic is damaged", LISTISO,
      "bad rpm (bad header): " + OLDPKG + "\n")
def _(fx):
    return iso_patch_pkg(fx, lambda r: patch(r.data, r.hdr.off + 1, b"\x00"))


@case("iso", "package-header-past-file", "package whose main header claims more than the file",
      LISTISO, "bad rpm (EOF): " + OLDPKG + "\n")
def _(fx):
    return iso_patch_pkg(fx, lambda r: patch(r.data, r.hdr.off + 12, be32(1 << 24)))


@case("iso", "package-no-name", "package whose header has no NAME", LISTISO,
      "bad rpm (header contains no name): " + OLDPKG + "\n")
def _(fx):
    return iso_patch_pkg(fx, lambda r: r.set_entry(1000, newtag=1999))


@case("iso", "package-no-arch", "package whose header has no ARCH", LISTISO,
      "bad rpm (header contains no arch): " + OLDPKG + "\n")
def _(fx):
    return iso_patch_pkg(fx, lambda r: r.set_entry(1022, newtag=1999))


@case("iso", "package-sig-no-md5", "package whose signature has no MD5 entry", LISTISO,
      "bad rpm (signature contains no md5 entry): " + OLDPKG + "\n")
def _(fx):
    return iso_patch_pkg(fx, lambda r: r.set_entry(1004, newtag=1999, sig=True))


@case("iso", "package-string-unterminated", "package whose header's last string has no zero byte",
      LISTISO, "bad header\nbad rpm (bad h): " + OLDPKG + "\n")
def _(fx):
    def damage(r):
        e, t, ty, o, c = r.hdr.entries[-1]
        d = patch(r.data, e, struct.pack(">IIII", t, 6, r.hdr.s - 1, 1))
        return patch(d, r.hdr.store + r.hdr.s - 1, b"x")
    return iso_patch_pkg(fx, damage)


@case("iso", "package-no-header-room", "pmisocreate: package whose signature claims more than the "
      "file holds", ISOCREATE, "bad rpm (no header): " + OLDPKG + "\n")
def _(fx):
    return iso_patch_pkg(fx, lambda r: patch(r.data, 108, be32(1 << 24)))


@case("iso", "package-empty-payload", "pmisocreate: package whose file ends with its header",
      ISOCREATE, "bad rpm (EOF): " + OLDPKG + "\n")
def _(fx):
    iso = Iso(fx["old.iso"])
    rec = iso.record(OLDPKG)
    off, size = iso.extent(OLDPKG)
    r = Rpm(fx["old.iso"][off:off + size])
    return patch(fx["old.iso"], rec + 10, struct.pack("<I", r.payload))


# ---------------------------------------------------------------- shard files

class Shard:
    def __init__(self, data):
        self.data = data
        self.stream = zlib.decompressobj(31).decompress(data[8:])
        s = self.stream
        # Version 2 on: the image size ahead of the count.
        h = 0 if struct.unpack(">I", data[4:8])[0] == 1 else 8
        self.head = s[:h]
        self.n = struct.unpack(">I", s[h:h + 4])[0]
        self.recs = []
        p = h + 4
        for _ in range(self.n):
            k = struct.unpack(">I", s[p + 12:p + 16])[0]
            self.recs.append(p)
            p += 16 + k + 32
        self.rest = p

    def record(self, i):
        """(offset, length) of record i."""
        return struct.unpack(">QI", self.stream[self.recs[i]:self.recs[i] + 12])

    def rebuild(self, stream):
        c = zlib.compressobj(9, zlib.DEFLATED, 31)
        return self.data[:8] + c.compress(stream) + c.flush()


LIST = ["{bin}/isoshard", "list", "{case}"]
ASSEMBLE = ["{bin}/isoshard", "assemble", "{case}", "{aux}", "{out}"]
NOT_SHARD = "{case}: not a isoshard file\n"
BAD_SHARD = "{case}: bad isoshard\n"


def sh(fx):
    return Shard(fx["s.pmsh"])


def sh_set(fx, rec, field, value, width=4):
    s = sh(fx)
    off = {"off": 0, "len": 8, "klen": 12}[field]
    p = s.recs[rec] + off
    v = struct.pack(">Q", value) if width == 8 else be32(value)
    return s.rebuild(patch(s.stream, p, v))


@case("shard", "file-empty", "empty file", LIST, NOT_SHARD)
def _(fx):
    return b""


@case("shard", "file-7-bytes", "file ends inside the version", LIST, NOT_SHARD)
def _(fx):
    return fx["s.pmsh"][:7]


@case("shard", "magic-wrong", "magic \"PMSX\"", LIST, NOT_SHARD)
def _(fx):
    return patch(fx["s.pmsh"], 3, b"X")


@case("shard", "version-0", "version 0", LIST, "{case}: unknown isoshard version: 0\n")
def _(fx):
    return patch(fx["s.pmsh"], 4, be32(0))


@case("shard", "gzip-reserved-flags", "the stream's gzip header has reserved flag bits set", LIST,
      "could not open compression stream\n")
def _(fx):
    return patch(fx["s.pmsh"], 11, b"\xe0")


@case("shard", "stream-empty", "nothing after magic and version", LIST, "{case}: shard stream is not gzip\n")
def _(fx):
    return fx["s.pmsh"][:8]


@case("shard", "count-without-records", "a record count as large as the image's blocks with the "
      "stream ending after it", LIST, "read64 error: unexpected end of file\n")
def _(fx):
    s = sh(fx)
    return s.rebuild(s.head + be32(struct.unpack(">Q", s.head)[0] // 2048))


@case("shard", "record-offset-0", "first record at offset 0", LIST, BAD_SHARD)
def _(fx):
    return sh_set(fx, 0, "off", 0, 8)


@case("shard", "record-offsets-equal", "second record at the first one's offset", LIST, BAD_SHARD)
def _(fx):
    s = sh(fx)
    first = s.stream[s.recs[0]:s.recs[0] + 8]
    return s.rebuild(patch(s.stream, s.recs[1], first))


@case("shard", "record-offsets-falling", "second record before the first", LIST, BAD_SHARD)
def _(fx):
    return sh_set(fx, 1, "off", 2048, 8)


@case("shard", "record-overlaps-previous", "second record starts inside the first package", LIST,
      BAD_SHARD)
def _(fx):
    s = sh(fx)
    off0 = struct.unpack(">Q", s.stream[s.recs[0]:s.recs[0] + 8])[0]
    return sh_set(fx, 1, "off", off0 + 2048, 8)


@case("shard", "record-length-111", "a package length of 111", LIST, BAD_SHARD)
def _(fx):
    return sh_set(fx, 0, "len", 111)


@case("shard", "record-offset-huge", "an offset beyond 2^63", LIST, BAD_SHARD)
def _(fx):
    return sh_set(fx, 0, "off", 1 << 63, 8)


@case("shard", "key-length-huge", "a key length of 2^31", LIST, BAD_SHARD)
def _(fx):
    return sh_set(fx, 0, "klen", 1 << 31)


@case("shard", "key-truncated", "the stream ends inside the first key", LIST, "read error\n")
def _(fx):
    s = sh(fx)
    return s.rebuild(s.stream[:s.recs[0] + 18])


@case("shard", "digest-truncated", "the stream ends inside the first record's digests", LIST,
      "read error\n")
def _(fx):
    s = sh(fx)
    return s.rebuild(s.stream[:s.recs[1] - 5])


@case("shard", "record-cut-in-offset", "the stream ends inside the second record's offset", LIST, "read64 error: unexpected end of file\n")
def _(fx):
    s = sh(fx)
    return s.rebuild(s.stream[:s.recs[1] + 3])


@case("shard", "gzip-crc-wrong", "assemble: the stream's gzip CRC does not match its bytes",
      ASSEMBLE, "{case}: read error\n")
def _(fx):
    d = fx["s.pmsh"]
    return d[:-8] + bytes([d[-8] ^ 1]) + d[-7:]


@case("shard", "gzip-truncated", "assemble: the gzip stream cut off inside the image bytes",
      ASSEMBLE, "{case}: read error\n")
def _(fx):
    return fx["s.pmsh"][:len(fx["s.pmsh"]) - 40]


@case("shard", "leadsig-md5-wrong", "assemble: a record's lead/signature digest does not match its "
      "package file", ASSEMBLE, lambda fx: "{aux}/%010x:%08x: rpm does not match\n" % sh(fx).record(0))
def _(fx):
    s = sh(fx)
    k = struct.unpack(">I", s.stream[s.recs[0] + 12:s.recs[0] + 16])[0]
    p = s.recs[0] + 16 + k
    return s.rebuild(patch(s.stream, p, bytes([s.stream[p] ^ 1])))


@case("shard", "sig-md5-wrong", "fill: a record's header/payload digest does not match the package "
      "in the image", ["{bin}/isoshard", "fill", "{case}", "{aux}"], lambda fx: "%x: rpm header+payload does not match\n" % sh(fx).record(0)[0])
def _(fx):
    s = sh(fx)
    k = struct.unpack(">I", s.stream[s.recs[0] + 12:s.recs[0] + 16])[0]
    p = s.recs[0] + 16 + k + 16
    return s.rebuild(patch(s.stream, p, bytes([s.stream[p] ^ 1])))


@case("shard", "fill-no-package-in-place", "fill: the image holds no package where a record says",
      ["{bin}/isoshard", "fill", "{case}", "{aux}"], "8000: not a rpm\n")
def _(fx):
    s = sh(fx)
    return s.rebuild(s.stream[:s.recs[0]] + struct.pack(">Q", 32768) + s.stream[s.recs[0] + 8:])


# ---------------------------------------------------------------- package lists

PLIST = ["{bin}/pmcreate", "-p", "{case}", "{fx:list2.rpml}", "{fx:old}", "{fx:new}", "{out}"]
PLIST2 = ["{bin}/pmcreate", "-p", "{fx:list1.rpml}", "{case}", "{fx:old}", "{fx:new}", "{out}"]
EOF_MSG = "rpmlgetfn: EOF reached!\n"


def mklist(fx, desc):
    return fx["mklist"](desc)


def list1(fx, **changes):
    d = dict(fx["list1.json"])
    d.update(changes)
    return mklist(fx, d)


@case("pkglist", "empty", "empty list file", PLIST, "{case}: not an rpml file\n")
def _(fx):
    return b""


@case("pkglist", "magic-wrong", "magic \"RPMX\"", PLIST, "{case}: not an rpml file\n")
def _(fx):
    return list1(fx, magic="RPMX")


@case("pkglist", "magic-only", "nothing after the magic", PLIST, EOF_MSG)
def _(fx):
    return b"RPML"


@case("pkglist", "cut-in-name-string", "file ends inside the name string", PLIST, EOF_MSG)
def _(fx):
    return list1(fx, truncate=6)


@case("pkglist", "cut-in-number", "file ends inside the passed-over 32-bit number", PLIST, EOF_MSG)
def _(fx):
    d = fx["list1.json"]
    return list1(fx, truncate=4 + 3 + len(d["name"]) + len(d["evr"]) + len(d["third"]) + 2)


@case("pkglist", "cut-before-entries", "file ends after the 16-bit count", PLIST, EOF_MSG)
def _(fx):
    d = fx["list1.json"]
    return list1(fx, truncate=4 + 3 + len(d["name"]) + len(d["evr"]) + len(d["third"]) + 4 + 2)


@case("pkglist", "cut-in-strings", "file ends inside the string group", PLIST, EOF_MSG)
def _(fx):
    d = fx["list1.json"]
    return list1(fx, strings=["abcdef"], truncate=4 + 3 + len(d["name"]) + len(d["evr"]) +
                 len(d["third"]) + 4 + 2 + 3)


@case("pkglist", "unpatched-count-huge", "unpatched name count 2^31 with few names", PLIST, EOF_MSG)
def _(fx):
    d = fx["list1.json"]
    raw = list1(fx, strings=["s"], unpatched=[], entries=[])
    at = 4 + 3 + len(d["name"]) + len(d["evr"]) + len(d["third"]) + 4 + 2 + 2
    return patch(raw, at, be32(1 << 31))


@case("pkglist", "cut-in-entry-name", "file ends inside an entry's name", PLIST, EOF_MSG)
def _(fx):
    raw = list1(fx)
    return raw[:len(raw) // 2]


@case("pkglist", "cut-in-md5", "file ends inside the last entry's MD5", PLIST, EOF_MSG)
def _(fx):
    d = dict(fx["list1.json"])
    reg = [e for e in d["entries"] if e.get("size")]
    d["entries"] = reg[:1]
    raw = mklist(fx, d)
    return raw[:len(raw) - 2 - 5]


@case("pkglist", "no-end-entry", "the list stops before its empty end name", PLIST, EOF_MSG)
def _(fx):
    return list1(fx)[:-2]


@case("pkglist", "long-name-cut", "a name of the 255 form whose 16-bit length is missing", PLIST,
      EOF_MSG)
def _(fx):
    d = dict(fx["list1.json"])
    d["entries"] = [{"name": "./" + "x" * 300, "mode": 0o100644, "size": 1, "md5": "00" * 16}]
    raw = mklist(fx, d)
    return raw[:raw.index(b"\xff") + 1]


@case("pkglist", "prefix-longer-than-previous", "a name keeps 200 bytes of a 10-byte previous name",
      PLIST, "rpmlgetfn: bad name prefix\n")
def _(fx):
    d = dict(fx["list1.json"])
    d["entries"] = [{"name": "./abcdefgh", "mode": 0}, {"name": "./abcdefgz", "mode": 0}]
    raw = mklist(fx, d)
    i = raw.index(b"./abcdefgh") + len(b"./abcdefgh") + 2  # past the mode
    return patch(raw, i, bytes([200]))


@case("pkglist", "skip-group-cut", "an entry's lead byte announces 8 skipped bytes that are missing",
      PLIST, EOF_MSG)
def _(fx):
    d = dict(fx["list1.json"])
    d["entries"] = [{"name": "./a", "mode": 0o100644, "size": 0}]
    raw = mklist(fx, d)
    i = raw.index(b"./a") + 3 + 2
    return patch(raw[:i + 1], i, b"\xe0")


@case("pkglist", "device-cut", "a device entry without its 4 device bytes", PLIST, EOF_MSG)
def _(fx):
    d = dict(fx["list1.json"])
    d["entries"] = [{"name": "./dev", "mode": 0o20644, "rdev": 5}]
    raw = mklist(fx, d)
    return raw[:raw.index(b"./dev") + 5 + 2 + 1 + 2]


@case("pkglist", "nevr-other", "list1 describes another package", PLIST,
      "pinfo rpmlist1 (pmcorrupt-2.0-1) does not match rpm (pmcorrupt-1.0-1)\n")
def _(fx):
    return list1(fx, evr="2.0-1")


@case("pkglist", "list2-nevr-other", "list2 describes another package", PLIST2,
      "pinfo rpmlist2 (pmcorrupt-2.0-1) does not match rpm (pmcorrupt-1.0-1)\n")
def _(fx):
    return list1(fx, evr="2.0-1")


@case("pkglist", "list2-too-short", "list2 shorter than 4 bytes", PLIST2,
      "{case}: not a rpm or rpmlist\n")
def _(fx):
    return b"RP"


@case("pkglist", "list2-package-damaged", "list2 is a package whose signature header is damaged",
      PLIST2, SIG_BAD)
def _(fx):
    return patch(fx["old"], 97, b"\x00")


@case("pkglist", "list2-cut-in-name", "list2 ends inside an entry's name", PLIST2, EOF_MSG)
def _(fx):
    raw = list1(fx)
    return raw[:len(raw) - 9]


@case("pkglist", "unpatched-sha256-digest", "list2 marks a file as not patched, list1 has it, and "
      "the package's digests are SHA-256", PLIST2, "parsehex: string too long\n")
def _(fx):
    d = dict(fx["list1.json"])
    reg = [e["name"][2:] for e in d["entries"] if e.get("size")]
    d["strings"] = ["patch"]
    d["unpatched"] = reg[:1]
    return mklist(fx, d)


# ---------------------------------------------------------------- fixtures

def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)


def build_fixtures(args, work):
    fx = {}
    mk = os.path.join(args.src, "tests/fixtures/mkrpm.sh")

    def mkrpm(*a):
        out = subprocess.run(["bash", mk, "-o", args.fixtures, *a], check=True,
                             stdout=subprocess.PIPE).stdout.decode().strip()
        return out

    paths = {"old": mkrpm("-n", "pmcorrupt", "-v", "1.0", "-k", "4"),
             "new": mkrpm("-n", "pmcorrupt", "-v", "1.1", "-k", "4"),
             "other": mkrpm("-n", "pmcother", "-v", "3.0", "-k", "4")}
    b = args.bin
    paths["std.pm"] = os.path.join(work, "std.pm")
    paths["ro.pm"] = os.path.join(work, "ro.pm")
    run([b + "/pmcreate", paths["old"], paths["new"], paths["std.pm"]])
    run([b + "/pmcreate", "-r", paths["old"], paths["new"], paths["ro.pm"]])

    mkiso = os.path.join(args.src, "tests/fixtures/mkiso.sh")
    for img, pkgs in (("old", [("old", OLDPKG), ("other", "pmcother-3.0-1.noarch.rpm")]),
                      ("new", [("new", "pmcorrupt-1.1-1.noarch.rpm"),
                               ("other", "pmcother-3.0-1.noarch.rpm")])):
        d = os.path.join(work, "tree-" + img)
        os.makedirs(os.path.join(d, "RPMS"), exist_ok=True)
        for key, name in pkgs:
            shutil.copy(paths[key], os.path.join(d, "RPMS", name))
        with open(os.path.join(d, "README"), "w") as f:
            f.write("image %s\n" % img)
        paths[img + ".iso"] = os.path.join(work, img + ".iso")
        run(["bash", mkiso, "-o", paths[img + ".iso"], d])
    d = os.path.join(work, "tree-long")
    os.makedirs(d, exist_ok=True)
    shutil.copy(paths["old"], os.path.join(d, "a" * 250 + ".rpm"))
    paths["long.iso"] = os.path.join(work, "long.iso")
    run(["bash", mkiso, "-o", paths["long.iso"], d])
    d = os.path.join(work, "tree-ce")
    os.makedirs(d, exist_ok=True)
    shutil.copy(paths["old"], os.path.join(d, CENAME))
    paths["ce.iso"] = os.path.join(work, "ce.iso")
    run(["bash", mkiso, "-o", paths["ce.iso"], d])

    paths["d.pmdi"] = os.path.join(work, "d.pmdi")
    run([b + "/pmisocreate", paths["old.iso"], paths["new.iso"], paths["d.pmdi"]])
    paths["s.pmsh"] = os.path.join(work, "s.pmsh")
    run([b + "/isoshard", "make", paths["old.iso"], paths["s.pmsh"]])

    for k, p in paths.items():
        with open(p, "rb") as f:
            fx[k] = f.read()
    fx["paths"] = paths

    # list1: the old package's files as a package list.
    cpio = gzip.decompress(fx["old"][Rpm(fx["old"]).payload:])
    entries, pos = [], 0
    while True:
        h = cpio[pos:pos + 110]
        mode, size, namesize = int(h[14:22], 16), int(h[54:62], 16), int(h[94:102], 16)
        name = cpio[pos + 110:pos + 110 + namesize - 1].decode()
        pos += (110 + namesize + 3) & ~3
        body = cpio[pos:pos + size]
        pos += (size + 3) & ~3
        if name == "TRAILER!!!":
            break
        e = {"name": name, "mode": mode & 0xffff}
        if mode & 0xd000 == 0x8000:
            e["size"] = size
            if size:
                e["md5"] = hashlib.md5(body).hexdigest()
        entries.append(e)
    fx["list1.json"] = {"name": "pmcorrupt", "evr": "1.0-1", "third": "noarch", "number": 1,
                        "entries": entries}
    mkpl = os.path.join(args.src, "tests/fixtures/mkpkglist.py")

    def mklist(desc):
        j = os.path.join(work, "list.json")
        out = os.path.join(work, "list.rpml")
        with open(j, "w") as f:
            json.dump(desc, f)
        run([sys.executable, mkpl, j, out])
        with open(out, "rb") as f:
            return f.read()
    fx["mklist"] = mklist
    fx["list1.rpml"] = mklist(fx["list1.json"])
    for k in ("list1.rpml",):
        paths[k] = os.path.join(work, k)
        with open(paths[k], "wb") as f:
            f.write(fx[k])
    # list2 marks nothing unpatched: both lists are the old package's files.
    paths["list2.rpml"] = paths["list1.rpml"]
    return fx


def aux_for(c, fx, work):
    """The second file some cases need: a short old image, a package directory, an image to fill."""
    if c.name == "old-image-too-short":
        p = os.path.join(work, "old-short.iso")
        with open(p, "wb") as f:
            f.write(fx["old.iso"][:-1])
        return p
    if c.fmt == "shard" and "assemble" in c.argv:
        d = os.path.join(work, "pkgdir")
        if not os.path.isdir(d):
            os.makedirs(d)
            iso = Iso(fx["old.iso"])
            for rec, r, nm in iso.records():
                if nm and nm.endswith(".rpm"):
                    off, size = iso.extent(nm)
                    with open(os.path.join(d, "%010x:%08x" % (off, size)), "wb") as f:
                        f.write(fx["old.iso"][off:off + size])
        return d
    if c.fmt == "shard" and "fill" in c.argv:
        p = os.path.join(work, "fill-" + c.name + ".iso")
        with open(p, "wb") as f:
            f.write(fx["old.iso"])
        return p
    return None


def expected_message(c, fx):
    if callable(c.message):
        return c.message(fx)
    if c.message is not None:
        return c.message
    raise KeyError("no message for " + c.name)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.fixtures, exist_ok=True)
    work = os.path.join(args.out, "fixtures")
    os.makedirs(work, exist_ok=True)
    fx = build_fixtures(args, work)

    def subst(s, path, aux, out):
        s = s.replace("{case}", path).replace("{bin}", args.bin).replace("{out}", out)
        if aux:
            s = s.replace("{aux}", aux)
        while "{fx:" in s:
            i = s.index("{fx:")
            j = s.index("}", i)
            s = s[:i] + fx["paths"][s[i + 4:j]] + s[j + 1:]
        return s

    rows, failures, counts = [], [], {}
    for c in CASES:
        if args.only not in c.fmt + "/" + c.name:
            continue
        d = os.path.join(args.out, c.fmt)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, c.name)
        with open(path, "wb") as f:
            f.write(c.make(fx))
        out = os.path.join(args.out, "scratch.out")
        aux = aux_for(c, fx, work)
        argv = [subst(a, path, aux, out) for a in c.argv]
        msg = subst(expected_message(c, fx), path, aux, out)
        counts[c.fmt] = counts.get(c.fmt, 0) + 1
        rows.append("\t".join([c.fmt + "/" + c.name, c.desc, " ".join(argv), "1", msg.encode("unicode_escape").decode()]))
        if args.check:
            p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
            err = p.stderr.decode(errors="replace")
            if p.returncode != 1 or err != msg:
                failures.append("%s/%s: status %d, stderr %r; wanted 1, %r" % (c.fmt, c.name, p.returncode, err, msg))
    with open(os.path.join(args.out, "cases.tsv"), "w") as f:
        f.write("name\tdescription\tcommand\tstatus\tmessage\n")
        f.write("\n".join(rows) + "\n")
    if args.list:
        print("\n".join(rows))
    print("cases: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    for fl in failures:
        print("FAIL " + fl)
    if args.check:
        print("%d of %d cases refused as expected" % (len(rows) - len(failures), len(rows)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
